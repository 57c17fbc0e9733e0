#include "media/jpeg.h"

#include "unit/media/share_jpeg_decode.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using testing::decodeDataUrl;

TEST(AreaAverage, EachOutputPixelIsTheMeanOfTheAreaItCovers) {
    // 3 pixels wide to 2: the middle pixel is shared half and half.
    const uint8_t row[] = {0, 0, 0, 0, 90, 90, 90, 0, 180, 180, 180, 0};
    auto out = areaAverage(row, 12, 3, 1, 2, 1);
    EXPECT_EQ(out[0], 30);   // (0 * 1 + 90 * 0.5) / 1.5
    EXPECT_EQ(out[4], 150);  // (90 * 0.5 + 180 * 1) / 1.5

    // 8:1 on a checkerboard of 0 and 255 gives the true mean, not a sample.
    std::vector<uint8_t> board(16 * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c) board[static_cast<size_t>((y * 16 + x) * 4 + c)] = (x + y) % 2 ? 255 : 0;
    out = areaAverage(board.data(), 64, 16, 16, 2, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<size_t>(i * 4)], 128) << i;  // 127.5 rounds up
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
    const std::string url = jpegDataUrl(picture.data(), width * 4, width, height, 240, 0.7f);
    const auto decoded = decodeDataUrl(url);
    ASSERT_EQ(decoded.width, 240);
    EXPECT_EQ(decoded.height, 135);
    const uint8_t* left = &decoded.pixels[static_cast<size_t>((60 * 240 + 40) * 4)];
    const uint8_t* right = &decoded.pixels[static_cast<size_t>((60 * 240 + 200) * 4)];
    EXPECT_NEAR(left[0], 200, 8);
    EXPECT_NEAR(left[2], 20, 8);
    EXPECT_NEAR(right[0], 20, 8);
    EXPECT_NEAR(right[2], 200, 8);

    // A picture narrower than the limit keeps its size.
    const auto small = decodeDataUrl(jpegDataUrl(picture.data(), width * 4, 100, 50, 240, 0.75f));
    EXPECT_EQ(small.width, 100);
    EXPECT_EQ(small.height, 50);
}

TEST(JpegDataUrl, NothingToEncodeGivesEmpty) {
    const uint8_t pixel[8] = {};
    EXPECT_EQ(jpegDataUrl(nullptr, 8, 2, 2, 240, 0.7f), "");
    EXPECT_EQ(jpegDataUrl(pixel, 8, 1, 2, 240, 0.7f), "");
    EXPECT_EQ(jpegDataUrl(pixel, 8, 2, 1, 240, 0.7f), "");
}

}  // namespace
}  // namespace kavri_host
