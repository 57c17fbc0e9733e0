/*
 * Checks picture scaling and JPEG output. areaAverage is held against hand-worked means and a
 * floating-point reference, while jpegDataUrl is judged by decoding its result and looking at size
 * and colour. Pictures have four bytes per pixel, blue first, and the pitch is given in bytes.
 */
#include "media/jpeg.h"

#include "unit/media/share_jpeg_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kavri_host {
namespace {

using testing::decodeDataUrl;

TEST(AreaAverage, EachOutputPixelIsTheMeanOfTheAreaItCovers) {
    // 3 pixels wide to 2: the middle pixel is shared half and half.
    const uint8_t row[] = {0, 0, 0, 0, 90, 90, 90, 0, 180, 180, 180, 0};
    // Each output pixel covers 3 / 2 = 1.5 source pixels; out[4] is the second one, four bytes on.
    auto out = areaAverage(row, 12, 3, 1, 2, 1);
    EXPECT_EQ(out[0], 30);   // (0 * 1 + 90 * 0.5) / 1.5
    EXPECT_EQ(out[4], 150);  // (90 * 0.5 + 180 * 1) / 1.5

    // 8:1 on a checkerboard of 0 and 255 gives the true mean, not a sample.
    std::vector<uint8_t> board(16 * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c) board[static_cast<size_t>((y * 16 + x) * 4 + c)] = (x + y) % 2 ? 255 : 0;
    // Each output pixel covers an 8x8 block with 32 samples of 0 and 32 of 255.
    out = areaAverage(board.data(), 64, 16, 16, 2, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<size_t>(i * 4)], 128) << i;  // 127.5 rounds up
}

// The mean of the source area each output pixel covers, in plain floating point.
uint8_t referenceAverage(const std::vector<uint8_t>& picture, int width, int height, int outWidth, int outHeight,
                         int x, int y, int channel) {
    const double sx = double(width) / outWidth, sy = double(height) / outHeight;
    double sum = 0;
    // The + 1 takes in a source pixel that is only partly covered, and the min keeps the index
    // inside the picture.
    for (int j = static_cast<int>(y * sy); j < std::min(height, static_cast<int>((y + 1) * sy) + 1); ++j)
        for (int i = static_cast<int>(x * sx); i < std::min(width, static_cast<int>((x + 1) * sx) + 1); ++i) {
            // The overlap of the output pixel's span with source pixel i. For 3 to 2 with x = 0
            // and i = 1 it is min(1.5, 2) - max(0, 1) = 0.5.
            const double cx = std::min((x + 1) * sx, i + 1.0) - std::max(x * sx, double(i));
            const double cy = std::min((y + 1) * sy, j + 1.0) - std::max(y * sy, double(j));
            // The loop bounds can include a pixel that merely touches the area, with an overlap of
            // zero or, after rounding, slightly less; it must not count.
            if (cx > 0 && cy > 0) sum += cx * cy * picture[static_cast<size_t>((j * width + i) * 4 + channel)];
        }
    return static_cast<uint8_t>(std::lround(sum / (sx * sy)));
}

TEST(AreaAverage, MatchesTheExactMeanWithinOneStepAtOddRatios) {
    const int width = 97, height = 61;
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
    // A fixed seed, so a failure can be repeated.
    std::mt19937 random(3);
    for (auto& byte : picture) byte = static_cast<uint8_t>(random());
    // Covers fractional steps (97 / 40 = 2.425), a barely reduced size and the mean of the whole
    // picture.
    for (const auto& [outWidth, outHeight] : {std::pair{40, 25}, std::pair{13, 7}, std::pair{96, 60}, std::pair{1, 1}}) {
        const auto out = areaAverage(picture.data(), width * 4, width, height, outWidth, outHeight);
        int worst = 0;
        for (int y = 0; y < outHeight; ++y)
            for (int x = 0; x < outWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(out[static_cast<size_t>((y * outWidth + x) * 4 + c)] -
                                                     referenceAverage(picture, width, height, outWidth, outHeight, x, y, c)));
        EXPECT_LE(worst, 1) << outWidth << "x" << outHeight;
    }
}

TEST(JpegDataUrl, ScalesToTheWidthLimitAndKeepsTheColours) {
    const int width = 1920, height = 1080;
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &picture[static_cast<size_t>((y * width + x) * 4)];
            p[0] = x < width / 2 ? 200 : 20;  // blue left, red right
            p[1] = 30;
            p[2] = x < width / 2 ? 20 : 200;
        }
    // 1920 / 240 = 8, so the height becomes 1080 / 8 = 135.
    const std::string url = jpegDataUrl(picture.data(), width * 4, width, height, 240, 0.7f);
    const auto decoded = decodeDataUrl(url);
    ASSERT_EQ(decoded.width, 240);
    EXPECT_EQ(decoded.height, 135);
    // Columns 40 and 200 lie far from the colour edge at 120, where scaling and JPEG compression
    // may blend the two sides.
    const uint8_t* left = &decoded.pixels[static_cast<size_t>((60 * 240 + 40) * 4)];
    const uint8_t* right = &decoded.pixels[static_cast<size_t>((60 * 240 + 200) * 4)];
    EXPECT_NEAR(left[0], 200, 8);
    EXPECT_NEAR(left[2], 20, 8);
    EXPECT_NEAR(right[0], 20, 8);
    EXPECT_NEAR(right[2], 200, 8);

    // A picture narrower than the limit keeps its size.
    const auto small = decodeDataUrl(jpegDataUrl(picture.data(), width * 4, 100, 50, 240, 0.75f));
    // The call keeps the large picture's pitch, so it encodes that picture's top left corner.
    EXPECT_EQ(small.width, 100);
    EXPECT_EQ(small.height, 50);
}

TEST(JpegDataUrl, NothingToEncodeGivesEmpty) {
    const uint8_t pixel[8] = {};
    // Each call has one cause for refusal: no pixels, a width of 1, a height of 1.
    EXPECT_EQ(jpegDataUrl(nullptr, 8, 2, 2, 240, 0.7f), "");
    EXPECT_EQ(jpegDataUrl(pixel, 8, 1, 2, 240, 0.7f), "");
    EXPECT_EQ(jpegDataUrl(pixel, 8, 2, 1, 240, 0.7f), "");
}

}  // namespace
}  // namespace kavri_host
