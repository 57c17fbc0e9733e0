/*
 * Checks the conversion from BGRA to NV12 and the halving of NV12 pictures. Slow reference
 * functions compute the expected bytes one sample at a time, and each available kernel set must
 * match them exactly, as must the public functions bgraToNv12 and halveNv12. Random pictures with
 * fixed seeds feed both sides, and smaller tests pin down known colours, sizes that shrink to
 * nothing and reuse of the output buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/nv12_convert.h"

namespace kavri_host {
namespace {

// Straight from the BT.601 integer formulas, one sample at a time.
Nv12Frame referenceNv12(const std::vector<uint8_t>& bgra, int pitch, int width, int height) {
    Nv12Frame f;
    // Rounds down to even sizes, since a chroma pair stands for 2x2 pixels: 33x7 becomes 32x6,
    // dropping the last column and row.
    f.width = width & ~1;
    f.height = height & ~1;
    // Full-size luma plus a half-height plane of interleaved U and V: 64x2 takes 128 + 64 = 192
    // bytes.
    f.bytes.assign(static_cast<size_t>(f.width) * f.height * 3 / 2, 0);
    // Channel 0 is blue, 1 green and 2 red. Rows are pitch bytes apart, which may be more than 4 *
    // width.
    auto at = [&](int x, int y, int c) { return int{bgra[static_cast<size_t>(y) * pitch + 4 * x + c]}; };
    // For white the sum is 220 * 255 + 128 = 56,228; shifted by 8 that is 219, and 16 more gives
    // 235.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            f.bytes[static_cast<size_t>(y) * f.width + x] =
                static_cast<uint8_t>(((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0) + 128) >> 8) + 16);
    uint8_t* uv = f.bytes.data() + static_cast<size_t>(f.width) * f.height;
    for (int by = 0; by < f.height / 2; ++by)
        for (int bx = 0; bx < f.width / 2; ++bx) {
            int sum[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum[c] += at(2 * bx + dx, 2 * by + dy, c);
            // The mean of the four pixels is cut off, not rounded, unlike in halving: a sum of 7
            // gives 1. A kernel that rounds here would differ by a step.
            const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
            // The sum may be negative, and the shift then rounds down. Pure red gives -9,690 + 128
            // = -9,562, shifted to -38, so U is 90.
            uv[by * f.width + 2 * bx] = static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
            uv[by * f.width + 2 * bx + 1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    return f;
}

Nv12Frame referenceHalf(const Nv12Frame& s) {
    Nv12Frame h;
    // Halves, then rounds to even again: 66 becomes 33 and then 32, so the last two source columns
    // have no part in the result.
    h.width = (s.width / 2) & ~1;
    h.height = (s.height / 2) & ~1;
    h.bytes.assign(static_cast<size_t>(h.width) * h.height * 3 / 2, 0);
    // Adding 2 rounds to the nearest value with halves going up: 0, 0, 0, 2 gives 4 >> 2 = 1.
    auto mean = [](int a, int b, int c, int d) { return static_cast<uint8_t>((a + b + c + d + 2) >> 2); };
    for (int y = 0; y < h.height; ++y)
        for (int x = 0; x < h.width; ++x) {
            const uint8_t* p = s.bytes.data() + static_cast<size_t>(2 * y) * s.width + 2 * x;
            h.bytes[static_cast<size_t>(y) * h.width + x] = mean(p[0], p[1], p[s.width], p[s.width + 1]);
        }
    const uint8_t* suv = s.bytes.data() + static_cast<size_t>(s.width) * s.height;
    uint8_t* huv = h.bytes.data() + static_cast<size_t>(h.width) * h.height;
    for (int y = 0; y < h.height / 2; ++y)
        for (int pair = 0; pair < h.width / 2; ++pair)
            for (int c = 0; c < 2; ++c) {
                // A chroma row is also s.width bytes long. One output pair takes two source pairs,
                // 4 bytes, and the same component of the neighbouring pair lies 2 bytes on, hence
                // p[0] and p[2].
                const uint8_t* p = suv + static_cast<size_t>(2 * y) * s.width + 4 * pair + c;
                huv[y * h.width + 2 * pair + c] = mean(p[0], p[2], p[s.width], p[s.width + 2]);
            }
    return h;
}

// A BGRA source picture; pitch counts bytes and includes any padding, so bgra holds pitch * height
// bytes.
struct Picture {
    int width, height, pitch;
    std::vector<uint8_t> bgra;
};

// Random bytes, with runs of black and white so that the extremes of every formula are reached.
Picture randomPicture(int width, int height, int padding, unsigned seed) {
    Picture p{width, height, 4 * width + padding, {}};
    p.bgra.resize(static_cast<size_t>(p.pitch) * height);
    std::mt19937 random(seed);
    // The padding gets random bytes too, so a kernel that takes it for pixels gives a wrong
    // result.
    for (auto& byte : p.bgra) byte = static_cast<uint8_t>(random());
    // Runs of 64 bytes start every 997 bytes, in turn 0 and 255. As 997 is not a multiple of 4,
    // the runs begin at changing places within a pixel. A buffer under 64 bytes gets none.
    for (size_t i = 0; i + 64 <= p.bgra.size(); i += 997) std::fill_n(p.bgra.begin() + i, 64, (i / 997) % 2 ? 255 : 0);
    return p;
}

std::vector<const Nv12Kernels*> allKernels() {
    std::vector<const Nv12Kernels*> kernels{&portableNv12Kernels()};
    // A null set is left out, so then the tests cover the portable kernels alone.
    if (avx2Nv12Kernels() != nullptr) kernels.push_back(avx2Nv12Kernels());
    return kernels;
}

// Widths around the vector sizes (32 and 64 pixels) and their tails, odd sizes, tiny pictures.
const std::vector<std::pair<int, int>> kSizes = {{2, 2},   {3, 3},    {4, 6},     {31, 5},    {32, 2},
                                                 {33, 7},  {63, 4},   {64, 64},   {65, 9},    {66, 3},
                                                 {127, 33}, {130, 18}, {258, 130}, {1281, 721}, {1920, 1080}};

TEST(Nv12Conversion, EveryKernelMatchesTheFormulaByteForByte) {
    unsigned seed = 1;
    for (const auto& [width, height] : kSizes) {
        for (int padding : {0, 12}) {
            const Picture picture = randomPicture(width, height, padding, seed++);
            const Nv12Frame expected = referenceNv12(picture.bgra, picture.pitch, width, height);
            for (const Nv12Kernels* kernels : allKernels()) {
                SCOPED_TRACE(std::string(kernels->name) + " " + std::to_string(width) + "x" +
                             std::to_string(height) + " padding " + std::to_string(padding));
                // Garbage in the output shows a kernel that skips a sample.
                std::vector<uint8_t> out(expected.bytes.size(), 0xA5);
                // Kernels are given the size already rounded to even, while bgraToNv12 below gets
                // the raw size and must round it itself.
                kernels->bgraToNv12(picture.bgra.data(), picture.pitch, expected.width, expected.height,
                                    out.data(), out.data() + static_cast<size_t>(expected.width) * expected.height);
                ASSERT_EQ(out, expected.bytes);
            }
            Nv12Frame converted;
            bgraToNv12(picture.bgra.data(), picture.pitch, width, height, converted);
            EXPECT_EQ(converted.width, width & ~1);
            EXPECT_EQ(converted.height, height & ~1);
            ASSERT_EQ(converted.bytes, expected.bytes);
        }
    }
}

TEST(Nv12Conversion, KnownColoursGiveStudioRangeValues) {
    struct Case {
        uint8_t b, g, r;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 144, 54, 34},    {255, 0, 0, 41, 240, 110},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bgra(64 * 4 * 2);
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = c.b;
            bgra[i + 1] = c.g;
            bgra[i + 2] = c.r;
            bgra[i + 3] = 0x5C;  // alpha carries nothing
        }
        Nv12Frame frame;
        bgraToNv12(bgra.data(), 64 * 4, 64, 2, frame);
        // 64 * 2 * 3 / 2 = 192 bytes: luma in 0 to 127, chroma in 128 to 191.
        ASSERT_EQ(frame.bytes.size(), 64u * 3);
        EXPECT_EQ(frame.bytes[0], c.y);
        // The last luma sample, and further down the last V at 191, show that the ends of the
        // planes are written as well.
        EXPECT_EQ(frame.bytes[127], c.y);
        EXPECT_EQ(frame.bytes[128], c.u);
        EXPECT_EQ(frame.bytes[129], c.v);
        EXPECT_EQ(frame.bytes[191], c.v);
    }
}

TEST(Nv12Conversion, DegenerateSizesGiveAnEmptyPicture) {
    std::vector<uint8_t> bgra(16, 0);
    Nv12Frame frame;
    // 1x1 rounds down to 0x0.
    bgraToNv12(bgra.data(), 4, 1, 1, frame);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(frame.bytes.empty());
    Nv12Frame half;
    // Four luma bytes and one chroma pair; half of 2 is 1, which rounds down to 0.
    Nv12Frame tiny{2, 2, std::vector<uint8_t>(6, 0)};
    halveNv12(tiny, half);
    EXPECT_TRUE(half.empty());
}

TEST(Nv12Conversion, ReusesTheBufferWhileTheSizeStays) {
    const Picture picture = randomPicture(640, 360, 0, 99);
    Nv12Frame frame;
    bgraToNv12(picture.bgra.data(), picture.pitch, 640, 360, frame);
    const uint8_t* first = frame.bytes.data();
    bgraToNv12(picture.bgra.data(), picture.pitch, 640, 360, frame);
    // The same address means the second conversion did not allocate a new buffer.
    EXPECT_EQ(frame.bytes.data(), first);
}

TEST(Nv12Halving, EveryKernelMatchesTheRoundedMeans) {
    unsigned seed = 500;
    for (const auto& [width, height] : kSizes) {
        const Picture picture = randomPicture(width, height, 0, seed++);
        Nv12Frame source;
        bgraToNv12(picture.bgra.data(), picture.pitch, width, height, source);
        // Random NV12 samples too: converted pictures never reach 0 or 255.
        std::mt19937 random(seed);
        for (auto& byte : source.bytes) byte = static_cast<uint8_t>(random());
        const Nv12Frame expected = referenceHalf(source);
        // Sizes such as 2x2 halve to nothing and leave no samples to compare.
        if (expected.empty()) continue;
        for (const Nv12Kernels* kernels : allKernels()) {
            SCOPED_TRACE(std::string(kernels->name) + " " + std::to_string(source.width) + "x" +
                         std::to_string(source.height));
            std::vector<uint8_t> out(expected.bytes.size(), 0xA5);
            // The target size is passed along with the source size, because it is not always
            // exactly half: 66 goes to 32.
            kernels->halve(source.luma(), source.chroma(), source.width, source.height, out.data(),
                           out.data() + static_cast<size_t>(expected.width) * expected.height, expected.width,
                           expected.height);
            ASSERT_EQ(out, expected.bytes);
        }
        Nv12Frame half;
        halveNv12(source, half);
        EXPECT_EQ(half.width, expected.width);
        EXPECT_EQ(half.height, expected.height);
        ASSERT_EQ(half.bytes, expected.bytes);
    }
}

TEST(Nv12Halving, FullHdBecomesQuarterSize) {
    Nv12Frame source{1920, 1080, std::vector<uint8_t>(1920 * 1080 * 3 / 2, 77)};
    Nv12Frame half;
    halveNv12(source, half);
    EXPECT_EQ(half.width, 960);
    EXPECT_EQ(half.height, 540);
    // A flat picture must stay flat: (4 * 77 + 2) >> 2 = 77, in luma and chroma alike.
    EXPECT_EQ(half.bytes, std::vector<uint8_t>(960 * 540 * 3 / 2, 77));
}

}  // namespace
}  // namespace kavri_host
