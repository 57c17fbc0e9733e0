/*
 * Encodes generated desktop pictures and judges the output from two sides: by the NAL types found
 * in the bytes, and by a separate decoder whose luma is compared with the source. Most of the
 * tests drive H264Encoder directly, which must be opened before it accepts a picture of the opened
 * size. The last one runs a VideoPipeline and collects its units through a callback under a mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "media/h264_encoder.h"
#include "media/nal_units.h"
#include "media/video_pipeline.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "unit/media/h264_decoder.h"
#include "unit/media/test_pictures.h"

namespace kavri_host {
namespace {

using testing::desktopNv12;
using testing::H264Decoder;

bool isIdr(const std::vector<uint8_t>& unit) { return hasNalType(nalTypeMask(unit), kNalIdrSlice); }
bool hasSps(const std::vector<uint8_t>& unit) { return hasNalType(nalTypeMask(unit), kNalSequenceParameterSet); }

TEST(H264Encoder, OutputDecodesOnePictureInOneOut) {
    testing::LogCapture log;
    H264Encoder encoder;
    ASSERT_TRUE(encoder.open(320, 240, 10, 800));
    EXPECT_TRUE(log.hasLineEndingWith("encoder: open 320x240 @10fps 800kbps"));

    // One decoder serves the whole loop, because a picture that is not a key frame can only be
    // decoded after the ones it refers to.
    H264Decoder decoder;
    std::vector<uint8_t> unit;
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        const Nv12Frame picture = desktopNv12(320, 240, i);
        // The time steps by 1,000,000 at 10 fps, so a second is 10,000,000 units of 100 ns.
        ASSERT_TRUE(encoder.encode(picture, i * 1'000'000LL, false, unit));
        // An empty unit would mean the encoder held the picture back, which breaks one in, one
        // out.
        ASSERT_FALSE(unit.empty());
        // A key frame every 2 x fps pictures, each carrying its own sequence header.
        const bool key = i % 20 == 0;
        // With 25 pictures the loop meets the key frame at 0 and the periodic one at 20.
        EXPECT_EQ(isIdr(unit), key);
        EXPECT_EQ(hasSps(unit), key);

        H264Decoder::Picture decoded;
        ASSERT_TRUE(decoder.decode(unit, decoded));
        EXPECT_EQ(decoded.width, 320);
        EXPECT_EQ(decoded.height, 240);
        EXPECT_EQ(decoded.key, key);
        EXPECT_GT(testing::psnr(decoded.luma.data(), picture.luma(), decoded.luma.size()), 25.0);
    }
}

TEST(H264Encoder, StreamIsConstrainedBaseline) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.open(160, 96, 30, 500));
    std::vector<uint8_t> unit;
    ASSERT_TRUE(encoder.encode(desktopNv12(160, 96, 0), 0, false, unit));
    // These three bytes also match the end of a four-byte start code, so at[3] is the NAL header
    // for both lengths.
    const std::vector<uint8_t> pattern = {0, 0, 1};
    auto at = std::search(unit.begin(), unit.end(), pattern.begin(), pattern.end());
    // The low five bits of the header byte hold the unit type; the search resumes at + 3, past the
    // start code just found.
    while (at != unit.end() && (at[3] & 0x1f) != kNalSequenceParameterSet)
        at = std::search(at + 3, unit.end(), pattern.begin(), pattern.end());
    ASSERT_NE(at, unit.end());
    ASSERT_LT(at + 6, unit.end());
    EXPECT_EQ(at[4], 66);             // profile_idc: Baseline
    EXPECT_NE(at[5] & 0x40, 0);        // constraint_set1_flag: Constrained Baseline
}

TEST(H264Encoder, ForcedKeyFrameIsAnIdrThatDecodesOnItsOwn) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.open(320, 240, 30, 1000));
    std::vector<uint8_t> unit;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(encoder.encode(desktopNv12(320, 240, i), i * 333'333LL, false, unit));
    EXPECT_FALSE(isIdr(unit));
    // At 30 fps the periodic key frame is due at picture 60, so an IDR at picture 5 can only come
    // from the force flag.
    ASSERT_TRUE(encoder.encode(desktopNv12(320, 240, 5), 5 * 333'333LL, true, unit));
    EXPECT_TRUE(isIdr(unit));
    EXPECT_TRUE(hasSps(unit));
    // A viewer that joins here (a fresh decoder) sees the picture.
    H264Decoder late;
    H264Decoder::Picture decoded;
    ASSERT_TRUE(late.decode(unit, decoded));
    EXPECT_TRUE(decoded.key);
}

TEST(H264Encoder, RefusesPicturesOfAnotherSizeAndWorkOnlyWhileOpen) {
    testing::LogCapture log;
    H264Encoder encoder;
    // Starts with stale bytes to show that a refused call also clears the output.
    std::vector<uint8_t> unit{1, 2, 3};
    EXPECT_FALSE(encoder.encode(desktopNv12(320, 240, 0), 0, false, unit));
    EXPECT_TRUE(unit.empty());
    ASSERT_TRUE(encoder.open(320, 240, 30, 1000));
    // 322 is even, so only the mismatch with the opened width can be the reason; the next call
    // shows that a refusal leaves the encoder usable.
    EXPECT_FALSE(encoder.encode(desktopNv12(322, 240, 0), 0, false, unit));
    EXPECT_TRUE(encoder.encode(desktopNv12(320, 240, 0), 0, false, unit));
    encoder.close();
    EXPECT_FALSE(encoder.isOpen());
    EXPECT_FALSE(encoder.encode(desktopNv12(320, 240, 0), 0, false, unit));

    EXPECT_FALSE(encoder.open(321, 240, 30, 1000));
    EXPECT_FALSE(encoder.isOpen());
    EXPECT_TRUE(log.hasLineEndingWith("encoder: cannot open 321x240 @30fps 1000kbps (invalid parameters)"));
}

TEST(H264Encoder, HoldsTheBitRateAndKeepsKeyFramesSmall) {
    const int fps = 30, kbps = 1000;
    H264Encoder encoder;
    ASSERT_TRUE(encoder.open(640, 360, fps, kbps));
    std::vector<uint8_t> unit;
    size_t total = 0, largest = 0;
    const int frames = 3 * fps;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(encoder.encode(desktopNv12(640, 360, i), i * 10'000'000LL / fps, false, unit));
        total += unit.size();
        largest = std::max(largest, unit.size());
    }
    // Bytes times 8 / 1000 gives kilobits, divided by the 90 / 30 = 3 seconds encoded; the check
    // below then accepts 850 to 1150 kbps.
    const double measuredKbps = total * 8.0 / 1000.0 / (frames / double(fps));
    EXPECT_NEAR(measuredKbps, kbps, kbps * 0.15);
    // The key frame fits a quarter second of the rate (plus headers), so it never stalls the stream.
    EXPECT_LT(largest, static_cast<size_t>(kbps * 1000 / 8 / 4 + 1000));
}

}  // namespace
}  // namespace kavri_host

namespace kavri_host {
namespace {

TEST(VideoPipelineWithX264, KeyFramesDecodeOnTheirOwnAndHalvedPicturesToo) {
    std::mutex mutex;
    std::vector<std::pair<std::vector<uint8_t>, bool>> units;
    VideoPipeline pipeline(30, 1500, [&](const std::vector<uint8_t>& unit, double, bool key) {
        std::lock_guard lock(mutex);
        units.emplace_back(unit, key);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return units.size();
    };
    pipeline.setQuality(30, 1500, true);
    const auto picture = testing::desktopPicture(1600, 900, 0);
    // The only picture submitted, so the second unit has to be made from the same picture on
    // request.
    pipeline.submit(picture.data(), 1600 * 4, 1600, 900);
    pipeline.start();
    ASSERT_TRUE(testing::eventually([&] { return count() >= 1; }));
    // Asked for only after the first unit has arrived; an earlier request could be met by that
    // first key frame, and no second unit would follow.
    pipeline.requestKeyframe();
    ASSERT_TRUE(testing::eventually([&] { return count() >= 2; }));
    // Stops before the lock is taken below, since the callback needs the same mutex to finish.
    pipeline.stop();

    std::lock_guard lock(mutex);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(units[i].second);
        // A new decoder for each unit, so nothing learned from the first can help the second.
        H264Decoder fresh;
        H264Decoder::Picture decoded;
        ASSERT_TRUE(fresh.decode(units[i].first, decoded));
        EXPECT_EQ(decoded.width, 800);
        EXPECT_EQ(decoded.height, 450 & ~1);
    }
    // Equal counts mean that no ordinary picture was encoded between or after the key frames.
    EXPECT_EQ(pipeline.keyFramesEncoded(), pipeline.framesEncoded());
}

}  // namespace
}  // namespace kavri_host
