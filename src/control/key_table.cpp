/*
 * Resolves a physical-key code name to a Windows virtual-key number plus a flag that tells apart
 * keys sharing a number. A lookup tries a fixed table of irregular names first, then computes
 * letters, digits, numpad digits and function keys from the characters of the name. The table is
 * the only state; it is built on first use and not changed afterwards, so lookups may run on
 * several threads.
 */
#include "control/key_table.h"

#include <map>
#include <string>

namespace kavri_host {
namespace {

// The flag is part of a key's identity: Enter and NumpadEnter are both 13 and differ only in it.
// The transparent comparator std::less<> lets find take a string_view without building a
// std::string.
const std::map<std::string, VirtualKey, std::less<>>& fixedKeys() {
    static const std::map<std::string, VirtualKey, std::less<>> table = {
        {"Enter", {13, false}},
        {"Escape", {27, false}},
        {"Backspace", {8, false}},
        {"Tab", {9, false}},
        {"Space", {32, false}},
        {"Delete", {46, true}},
        {"Insert", {45, true}},
        {"ArrowLeft", {37, true}},
        {"ArrowRight", {39, true}},
        {"ArrowUp", {38, true}},
        {"ArrowDown", {40, true}},
        {"Home", {36, true}},
        {"End", {35, true}},
        {"PageUp", {33, true}},
        {"PageDown", {34, true}},
        {"ShiftLeft", {160, false}},
        {"ShiftRight", {161, false}},
        {"ControlLeft", {162, false}},
        {"ControlRight", {163, true}},
        {"AltLeft", {164, false}},
        {"AltRight", {165, true}},
        {"MetaLeft", {91, true}},
        {"MetaRight", {92, true}},
        {"ContextMenu", {93, true}},
        {"PrintScreen", {44, true}},
        {"CapsLock", {20, false}},
        {"Minus", {189, false}},
        {"Equal", {187, false}},
        {"Comma", {188, false}},
        {"Period", {190, false}},
        {"Slash", {191, false}},
        {"Semicolon", {186, false}},
        {"Quote", {222, false}},
        {"BracketLeft", {219, false}},
        {"BracketRight", {221, false}},
        {"Backslash", {220, false}},
        {"Backquote", {192, false}},
        {"AudioVolumeMute", {173, true}},
        {"AudioVolumeDown", {174, true}},
        {"AudioVolumeUp", {175, true}},
        {"MediaPlayPause", {179, true}},
        {"NumpadEnter", {13, true}},
        {"NumpadAdd", {107, false}},
        {"NumpadSubtract", {109, false}},
        {"NumpadMultiply", {106, false}},
        {"NumpadDivide", {111, true}},
        {"NumpadDecimal", {110, false}},
        {"NumLock", {144, true}},
        {"ScrollLock", {145, false}},
        {"Pause", {19, false}},
        {"IntlBackslash", {226, false}},
        {"MediaTrackNext", {176, true}},
        {"MediaTrackPrevious", {177, true}},
        {"MediaStop", {178, true}},
    };
    return table;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<VirtualKey> virtualKeyFor(std::string_view code) {
    const auto& table = fixedKeys();
    if (const auto hit = table.find(code); hit != table.end()) return hit->second;
    // The length is tested before code[3] is read. A letter's virtual key equals its ASCII
    // capital, so KeyA gives 65; a lower-case letter does not match.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return VirtualKey{static_cast<uint16_t>(code[3]), false};
    if (code.size() == 6 && code.starts_with("Digit") && isDigit(code[5]))
        return VirtualKey{static_cast<uint16_t>(code[5]), false};
    // Numpad digits count from 0x60, apart from the top row: Numpad7 gives 0x67, Digit7 gives
    // 0x37.
    if (code.size() == 7 && code.starts_with("Numpad") && isDigit(code[6]))
        return VirtualKey{static_cast<uint16_t>(0x60 + (code[6] - '0')), false};
    if (code.size() >= 2 && code[0] == 'F' && isDigit(code[1])) {
        // Leading digits only, as a decimal number; anything past them is ignored.
        int number = 0;
        // Stopping once number passes 24 keeps a long run of digits from overflowing: F999 ends at
        // 99 and is refused, while F5 gives 116.
        for (size_t i = 1; i < code.size() && isDigit(code[i]) && number <= 24; ++i) number = number * 10 + (code[i] - '0');
        if (number >= 1 && number <= 24) return VirtualKey{static_cast<uint16_t>(111 + number), false};
    }
    return std::nullopt;
}

}  // namespace kavri_host
