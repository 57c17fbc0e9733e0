/*
 * Checks how a byte stream is scanned for NAL types and how a sequence header is put before an IDR
 * picture that has none. Both work on start codes in plain byte vectors.
 */
#include <gtest/gtest.h>

#include "media/nal_units.h"

namespace kavri_host {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NalUnits, MaskNamesEveryUnitAfterThreeAndFourByteStartCodes) {
    const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    // The type is the low five bits of the byte after a start code: 0x67 gives 7, 0x68 gives 8 and
    // 0x65 gives 5, each setting its own bit.
    EXPECT_EQ(nalTypeMask(stream), (1u << 7) | (1u << 8) | (1u << 5));
    EXPECT_EQ(nalTypeMask(Bytes{0, 0, 1, 0x41}), 1u << 1);
    // The last three bytes cannot start a unit, and a stream under four bytes is left alone.
    EXPECT_EQ(nalTypeMask(Bytes{0x41, 0, 0, 1}), 0u);
    EXPECT_EQ(nalTypeMask(Bytes{0, 0, 1}), 0u);
}

TEST(NalUnits, SequenceHeaderGoesInFrontOfAnIdrThatLacksIt) {
    const Bytes header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
    struct Case {
        const char* name;
        Bytes accessUnit;
        Bytes header;
        bool prepended;
    };
    const Case cases[] = {
        {"idr without sps", {0, 0, 0, 1, 0x65, 0x88}, header, true},
        {"idr with sps", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, header, false},
        {"normal picture", {0, 0, 0, 1, 0x41, 0x9a}, header, false},
        {"header without start code", {0, 0, 0, 1, 0x65, 0x88}, {0x67, 0x42, 0, 0, 0x68}, false},
        {"header that is only a start code", {0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1}, false},
        {"three-byte start code header", {0, 0, 0, 1, 0x65, 0x88}, {0, 0, 1, 0x67}, true},
        {"empty header", {0, 0, 0, 1, 0x65, 0x88}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, because the call changes the unit in place and the original is needed
        // to build the expected bytes.
        Bytes unit = c.accessUnit;
        EXPECT_EQ(prependSequenceHeader(unit, c.header), c.prepended);
        // Without prepending, the unit must come back unchanged.
        Bytes expected = c.prepended ? c.header : Bytes{};
        expected.insert(expected.end(), c.accessUnit.begin(), c.accessUnit.end());
        EXPECT_EQ(unit, expected);
    }
}

}  // namespace
}  // namespace kavri_host
