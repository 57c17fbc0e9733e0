/*
 * Checks the translation of key code strings into virtual keys with one table of expected results,
 * including near misses that must give no key.
 */
#include "control/key_table.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

TEST(KeyTable, MapsCodesByTableAndPattern) {
    struct Case {
        const char* code;
        std::optional<VirtualKey> expected;
    };
    // Letters, digits and function keys are computed from their position: F13 is 112 + 12 = 124
    // and F24 is 112 + 23 = 135. Matching is exact in case and length, and numbers outside F1 to
    // F24 give nullopt.
    const Case cases[] = {
        {"Enter", VirtualKey{13, false}},       {"NumpadEnter", VirtualKey{13, true}},
        {"ControlRight", VirtualKey{163, true}}, {"MetaLeft", VirtualKey{91, true}},
        {"IntlBackslash", VirtualKey{226, false}}, {"MediaStop", VirtualKey{178, true}},
        {"KeyA", VirtualKey{0x41, false}},      {"KeyZ", VirtualKey{0x5A, false}},
        {"Keya", std::nullopt},                 {"KeyAA", std::nullopt},
        {"Digit0", VirtualKey{0x30, false}},    {"Digit9", VirtualKey{0x39, false}},
        {"DigitX", std::nullopt},               {"Numpad0", VirtualKey{0x60, false}},
        {"Numpad9", VirtualKey{0x69, false}},   {"F1", VirtualKey{112, false}},
        {"F13", VirtualKey{124, false}},        {"F24", VirtualKey{135, false}},
        {"F0", std::nullopt},                   {"F25", std::nullopt},
        {"Fn", std::nullopt},                   {"F", std::nullopt},
        {"", std::nullopt},                     {"enter", std::nullopt},
    };
    // The code is streamed into the message because one loop covers every row, and a failure would
    // not show which row it was.
    for (const auto& c : cases) EXPECT_EQ(virtualKeyFor(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace kavri_host
