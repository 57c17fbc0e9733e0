/*
 * Checks when the pipeline encodes a picture, with which encoder settings, and when it makes a key
 * frame. Time is virtual: a test submits pictures, calls start(), and moves the clock with
 * runUntil(), which takes a time counted from the beginning, not a step. The results show in two
 * places: the encoder's script records opens, rates and encodes, and the output callback collects
 * what was sent. Tests also set the script to make the encoder fail, give no output or ignore a
 * forced key frame. Times in the tests leave a little slack over the frame interval, 33.3 ms at 30
 * fps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_pacing_clock.h"
#include "fakes/fake_video_encoder.h"
#include "media/video_pipeline.h"
#include "support/log_capture.h"

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::FakePacingClock;
using testing::FakeVideoEncoder;
using Open = FakeVideoEncoder::Open;

// The timestamp is in seconds on the virtual clock.
struct Output {
    double timestamp;
    bool key;
};

// A pipeline on virtual time with a scripted encoder.
class VideoPipelineTest : public ::testing::Test {
protected:
    // The pipeline owns both the clock and the encoder. The test keeps a plain pointer to the
    // clock to move time, and shares the script with the encoder to steer it and read what it was
    // asked. 30 fps and 2500 kbps are the values that the default quality level returns to.
    VideoPipelineTest() {
        auto clockOwned = std::make_unique<FakePacingClock>();
        clock = clockOwned.get();
        pipeline = std::make_unique<VideoPipeline>(
            30, 2500,
            [this](const std::vector<uint8_t>& unit, double timestamp, bool key) {
                EXPECT_FALSE(unit.empty());
                // The same lock guards outputsCopy(), so a test can read the outputs while the
                // pipeline may still add to them.
                std::lock_guard lock(mutex);
                outputs.push_back({timestamp, key});
            },
            std::make_unique<FakeVideoEncoder>(script), std::move(clockOwned));
    }
    // The mutex and the outputs are declared after the pipeline and so destroyed before it.
    // Stopping first makes sure that the callback no longer uses them.
    ~VideoPipelineTest() override { pipeline->stop(); }

    // A picture whose every BGRA byte is `shade`.
    void submit(int width, int height, uint8_t shade) {
        // This buffer is gone when the helper returns, so the pipeline must be done with the
        // pointer by the end of its own submit().
        std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4, shade);
        pipeline->submit(bgra.data(), width * 4, width, height);
    }
    std::vector<Output> outputsCopy() {
        std::lock_guard lock(mutex);
        return outputs;
    }

    std::shared_ptr<FakeVideoEncoder::Script> script = std::make_shared<FakeVideoEncoder::Script>();
    FakePacingClock* clock = nullptr;
    std::unique_ptr<VideoPipeline> pipeline;
    std::mutex mutex;
    std::vector<Output> outputs;
};

TEST_F(VideoPipelineTest, KeyFrameRequestBeforeTheFirstPictureWaitsForIt) {
    pipeline->requestKeyframe();
    pipeline->start();
    clock->runUntil(500ms);
    EXPECT_TRUE(script->encodesCopy().empty());
    // The encoder is not opened either: its size comes from the first picture, so there is nothing
    // to open it with yet.
    EXPECT_TRUE(script->opensCopy().empty());

    submit(64, 48, 200);
    clock->runUntil(540ms);
    // An Open is width, height, frames per second and kbps.
    ASSERT_EQ(script->opensCopy(), (std::vector<Open>{{64, 48, 30, 2500}}));
    const auto encodes = script->encodesCopy();
    ASSERT_EQ(encodes.size(), 1u);
    EXPECT_TRUE(encodes[0].forced);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].key);
    EXPECT_EQ(pipeline->framesEncoded(), 1u);
    EXPECT_EQ(pipeline->keyFramesEncoded(), 1u);
}

TEST_F(VideoPipelineTest, PicturesSubmittedBeforeStartAreEncodedOnStart) {
    submit(32, 32, 10);
    pipeline->start();
    clock->runUntil(10ms);
    EXPECT_EQ(script->encodesCopy().size(), 1u);
}

TEST_F(VideoPipelineTest, StillScreenIsResentOnceASecondAsNormalFrames) {
    submit(64, 48, 100);
    pipeline->start();
    // One picture at the start and one re-sent after each full second make four within 3.5
    // seconds.
    clock->runUntil(3500ms);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(out[0].key);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_FALSE(out[i].key);
        const double gap = out[i].timestamp - out[i - 1].timestamp;
        EXPECT_GT(gap, 1.0);
        // A picture is re-sent on a turn of the loop, so the gap may exceed one second by up to
        // two frame intervals.
        EXPECT_LT(gap, 1.0 + 2.0 / 30);
    }
    // The re-sent picture is the same one: no conversion, the last picture again.
    for (const auto& e : script->encodesCopy()) EXPECT_EQ(e.firstLuma, script->encodesCopy()[0].firstLuma);
}

TEST_F(VideoPipelineTest, EncodesAtMostOnePicturePerIntervalAndOnlyTheNewest) {
    for (int turn = 0; turn < 30; ++turn) {
        // Three pictures arrive between two turns; only the last may be encoded.
        for (uint8_t shade : {uint8_t(10), uint8_t(20), uint8_t(static_cast<uint8_t>(40 + turn))}) submit(64, 48, shade);
        if (turn == 0) pipeline->start();
        // Each round ends 34 ms after the one before, slightly more than the 33.3 ms interval, so
        // there is room for exactly one encode a round.
        clock->runUntil(std::chrono::milliseconds(34 * (turn + 1) - 1));
    }
    const auto encodes = script->encodesCopy();
    ASSERT_EQ(encodes.size(), 30u);
    for (size_t i = 0; i < encodes.size(); ++i) {
        // The luma of a grey picture in integer arithmetic: for shade 40, (220 * 40 + 128) / 256 +
        // 16 = 34 + 16 = 50. The two pictures submitted before it would give 25 and 33, so a stale
        // picture is noticed.
        const int luma = ((66 + 129 + 25) * (40 + static_cast<int>(i)) + 128) / 256 + 16;
        EXPECT_EQ(encodes[i].firstLuma, luma) << i;
        if (i > 0) {
            // Sample times count in units of 100 ns, so 333,333 is one interval at 30 fps.
            EXPECT_GE(encodes[i].sampleTime - encodes[i - 1].sampleTime, 333'333);
        }
    }
}

TEST_F(VideoPipelineTest, ChangeAfterAStillSpellGoesOutAtOnceButNoFasterThanTheFrameRate) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(200ms);
    ASSERT_EQ(outputsCopy().size(), 1u);
    // The loop sleeps towards its next turn (just past 200 ms); the change does not wait for it.
    submit(64, 48, 120);
    // The same time as before, so no new turn becomes due. What is encoded here comes from the
    // submission waking the loop.
    clock->runUntil(200ms);
    auto out = outputsCopy();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[1].timestamp, 0.2);
    // The next change is held until a whole interval after that one.
    submit(64, 48, 140);
    clock->runUntil(240ms);
    out = outputsCopy();
    ASSERT_EQ(out.size(), 3u);
    // The tiny allowance is for rounding in the timestamps.
    EXPECT_GE(out[2].timestamp - out[1].timestamp, 1.0 / 30 - 1e-9);
}

TEST_F(VideoPipelineTest, KeyFrameRequestOnAStillScreenIsServedOnTheNextTurn) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(200ms);
    ASSERT_EQ(outputsCopy().size(), 1u);
    // No new picture is submitted, so the key frame has to be made from the last one, long before
    // the one-second re-send.
    pipeline->requestKeyframe();
    clock->runUntil(240ms);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].key);
    EXPECT_EQ(pipeline->keyFramesEncoded(), 2u);
}

TEST_F(VideoPipelineTest, LossKeyFramesComeAtMostEveryHalfSecondButANewViewersAtOnce) {
    const auto keyTimes = [&] {
        std::vector<double> times;
        for (const auto& out : outputsCopy())
            if (out.key) times.push_back(out.timestamp);
        return times;
    };
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    ASSERT_EQ(keyTimes().size(), 1u);
    // A storm of loss reports right after the first key frame gives one more, half a second later.
    for (int i = 0; i < 5; ++i) pipeline->requestRecoveryKeyframe();
    // The first key frame went out close to 0, so before 0.5 s the loss reports have to wait. The
    // five of them are answered by a single key frame, at the first turn after that.
    clock->runUntil(450ms);
    EXPECT_EQ(keyTimes().size(), 1u);
    clock->runUntil(540ms);
    ASSERT_EQ(keyTimes().size(), 2u);
    EXPECT_GE(keyTimes()[1] - keyTimes()[0], 0.5);

    // The second key frame came just after 0.5 s, so this request cannot be served before 1.0 s
    // and is still pending at 900 ms.
    pipeline->requestRecoveryKeyframe();
    clock->runUntil(900ms);
    EXPECT_EQ(keyTimes().size(), 2u);
    // A new viewer cannot wait: its key frame goes out on the next turn, and the pending loss
    // request counts from it.
    pipeline->requestKeyframe();
    clock->runUntil(940ms);
    ASSERT_EQ(keyTimes().size(), 3u);
    EXPECT_LT(keyTimes()[2], 0.94);
    // The third key frame came between 0.90 and 0.94 s, so the half second now ends at 1.40 s or
    // later: nothing yet at 1380 ms, and one more by 1480 ms.
    clock->runUntil(1380ms);
    EXPECT_EQ(keyTimes().size(), 3u);
    clock->runUntil(1480ms);
    ASSERT_EQ(keyTimes().size(), 4u);
    EXPECT_GE(keyTimes()[3] - keyTimes()[2], 0.5);
}

TEST_F(VideoPipelineTest, InactivePipelineEncodesNothingAndResumesWithAKeyFrame) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    ASSERT_EQ(outputsCopy().size(), 1u);
    pipeline->setActive(false);
    // Almost five seconds, in which an active pipeline would have re-sent the still picture
    // several times.
    clock->runUntil(5000ms);
    EXPECT_EQ(outputsCopy().size(), 1u) << "nothing re-sent while nobody watches";
    EXPECT_EQ(script->closes, 1) << "the encoder's memory goes while nobody watches";

    // The picture from before is gone: nothing goes out until a new one comes.
    pipeline->setActive(true);
    clock->runUntil(6000ms);
    EXPECT_EQ(outputsCopy().size(), 1u);
    submit(64, 48, 120);
    clock->runUntil(6040ms);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].key);
    // The encoder was closed in between, so the new picture opens it again, and a fresh stream has
    // to begin with a key frame.
    EXPECT_EQ(script->opensCopy().size(), 2u);
}

TEST_F(VideoPipelineTest, DroppedPicturesAreNotResent) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    pipeline->dropPictures();
    // Without the drop, the picture would have been sent again about once a second, three times by
    // now.
    clock->runUntil(3500ms);
    EXPECT_EQ(outputsCopy().size(), 1u);
    submit(64, 48, 120);
    clock->runUntil(3540ms);
    EXPECT_EQ(outputsCopy().size(), 2u);
}

TEST_F(VideoPipelineTest, IgnoredForcedKeyFrameIsForcedAgainNextTime) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    {
        std::lock_guard lock(script->mutex);
        // The encoder now gets the request for a key frame but delivers a normal frame.
        script->ignoreForcedKey = true;
    }
    pipeline->requestKeyframe();
    submit(64, 48, 101);
    clock->runUntil(40ms);
    submit(64, 48, 102);
    clock->runUntil(75ms);
    const auto encodes = script->encodesCopy();
    ASSERT_EQ(encodes.size(), 3u);
    EXPECT_TRUE(encodes[1].forced);
    // A request is settled by a key frame that comes out, not by having asked for one, so the next
    // picture is forced as well.
    EXPECT_TRUE(encodes[2].forced);
    // Counts the key frames that came out: the first picture's only, although two more were asked
    // for.
    EXPECT_EQ(pipeline->keyFramesEncoded(), 1u);
    EXPECT_EQ(pipeline->framesEncoded(), 3u);
}

TEST_F(VideoPipelineTest, OutputlessEncodeKeepsTheKeyFrameOwed) {
    {
        std::lock_guard lock(script->mutex);
        // The encoder takes the picture but returns no data, so the first key frame is not sent.
        script->emptyOutput = true;
    }
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    EXPECT_TRUE(outputsCopy().empty());
    {
        std::lock_guard lock(script->mutex);
        script->emptyOutput = false;
    }
    submit(64, 48, 101);
    clock->runUntil(40ms);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 1u);
    // The first output a viewer gets must be a key frame, so the one that was owed carries over to
    // the next picture. The encode without output is not counted as a frame.
    EXPECT_TRUE(out[0].key);
    EXPECT_EQ(pipeline->framesEncoded(), 1u);
}

TEST_F(VideoPipelineTest, SizeChangeReopensTheEncoderWithAKeyFrame) {
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    submit(65, 49, 100);  // odd sizes lose their last column and row
    clock->runUntil(40ms);
    submit(65, 49, 110);
    clock->runUntil(75ms);
    // 65 × 49 is cut to 64 × 48, the size already open, so the encoder stays as it is and no key
    // frame is due.
    EXPECT_EQ(script->opensCopy(), (std::vector<Open>{{64, 48, 30, 2500}}));
    submit(81, 49, 100);
    clock->runUntil(110ms);
    // 81 × 49 is cut to 80 × 48, a real change of size, so a new stream starts.
    EXPECT_EQ(script->opensCopy(), (std::vector<Open>{{64, 48, 30, 2500}, {80, 48, 30, 2500}}));
    const auto encodes = script->encodesCopy();
    ASSERT_EQ(encodes.size(), 4u);
    EXPECT_FALSE(encodes[2].forced);
    EXPECT_TRUE(encodes[3].forced);
    EXPECT_EQ(encodes[3].width, 80);
}

TEST_F(VideoPipelineTest, FailedOpenDropsThePictureAndTheNextOneRetries) {
    {
        std::lock_guard lock(script->mutex);
        script->failOpens = 1;
    }
    submit(64, 48, 100);
    pipeline->start();
    clock->runUntil(10ms);
    EXPECT_TRUE(outputsCopy().empty());
    submit(64, 48, 101);
    clock->runUntil(40ms);
    // The failed attempt is recorded as well, so two opens mean one failure and one retry, made
    // when the next picture came.
    EXPECT_EQ(script->opensCopy().size(), 2u);
    const auto out = outputsCopy();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].key);
}

TEST_F(VideoPipelineTest, QualityLevelsReopenTheEncoderAndLog) {
    testing::LogCapture log;
    struct Case {
        const char* level;
        int width, height;
        Open open;
        const char* line;
    };
    // Under "data", 1920 × 1080 is halved and 1280 × 1024 is not, though the log line is the same.
    // An empty or unknown level gives the 30 fps and 2500 kbps of the constructor. Sizes or rates
    // differ from row to row, so each row must reopen the encoder.
    const Case cases[] = {
        {"data", 1920, 1080, {960, 540, 15, 700}, "video: quality 15 fps, 700 kbps, large pictures halved"},
        {"data", 1280, 1024, {1280, 1024, 15, 700}, "video: quality 15 fps, 700 kbps, large pictures halved"},
        {"sharp", 1920, 1080, {1920, 1080, 30, 6000}, "video: quality 30 fps, 6000 kbps"},
        {"", 1920, 1080, {1920, 1080, 30, 2500}, "video: quality 30 fps, 2500 kbps"},
        {"whatever", 1282, 720, {1282, 720, 30, 2500}, "video: quality 30 fps, 2500 kbps"},
    };
    pipeline->start();
    std::chrono::milliseconds t{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        pipeline->applyQualityLevel(c.level);
        EXPECT_TRUE(log.hasLineEndingWith(c.line));
        submit(c.width, c.height, 100);
        // 100 ms is more than one interval even at 15 fps, so the picture of this row is encoded
        // before the checks.
        t += 100ms;
        clock->runUntil(t);
        const auto opens = script->opensCopy();
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens.back(), c.open);
        EXPECT_TRUE(script->encodesCopy().back().forced);
    }
    // The interval follows the frame rate: 15 fps leaves 66,666 µs between pictures.
    pipeline->applyQualityLevel("data");
    // Pictures arrive every 40 ms, faster than this level allows, so the gaps measured below are
    // set by the pipeline and not by the submissions.
    for (int i = 0; i < 5; ++i) {
        submit(640, 480, static_cast<uint8_t>(i));
        t += 40ms;
        clock->runUntil(t);
    }
    const auto encodes = script->encodesCopy();
    for (size_t i = encodes.size() - 3; i < encodes.size(); ++i)
        EXPECT_GE(encodes[i].sampleTime - encodes[i - 1].sampleTime, 666'660);

    // The viewer repeats the level in force when its channel opens: no new stream, no key frame.
    const size_t opens = script->opensCopy().size();
    pipeline->applyQualityLevel("data");
    EXPECT_TRUE(log.hasLineEndingWith("video: quality 15 fps, 700 kbps, large pictures halved"));
    submit(640, 480, 9);
    clock->runUntil(t += 100ms);
    EXPECT_EQ(script->opensCopy().size(), opens);
    EXPECT_FALSE(script->encodesCopy().back().forced);
}

TEST_F(VideoPipelineTest, TwoCapturesMaySubmitAtOnce) {
    pipeline->start();
    auto feed = [&](uint8_t shade) {
        for (int i = 0; i < 200; ++i) submit(64, 48, shade);
    };
    std::thread first(feed, uint8_t{50}), second(feed, uint8_t{150});
    first.join();
    second.join();
    // Time moves only after both threads have finished, so the encode checked here may come from
    // either of them, depending on which one submitted last.
    clock->runUntil(100ms);
    const auto encodes = script->encodesCopy();
    ASSERT_FALSE(encodes.empty());
    // Whole pictures of one source or the other, never a mix.
    const uint8_t last = encodes.back().firstLuma;
    // Shade 50 gives a luma of 43 + 16 = 59 and shade 150 gives 129 + 16 = 145. Another value
    // would come from neither source.
    EXPECT_TRUE(last == ((220 * 50 + 128) >> 8) + 16 || last == ((220 * 150 + 128) >> 8) + 16) << int{last};
}

TEST(VideoQuality, LevelTable) {
    EXPECT_EQ(qualityForLevel("data", 30, 2500), (VideoQuality{15, 700, true}));
    EXPECT_EQ(qualityForLevel("sharp", 30, 2500), (VideoQuality{30, 6000, false}));
    // Level names are matched with their letter case. "Sharp" is unknown, so the default rates
    // passed in come back unchanged.
    EXPECT_EQ(qualityForLevel("Sharp", 24, 1800), (VideoQuality{24, 1800, false}));
}

// A poor link lowers the bit rate on the open stream (no key frame), then the frame rate, with more
// bits for each picture, then the picture size; a clear link brings all back to the level's values.
TEST_F(VideoPipelineTest, LinkReportsSteerRateFrameRateAndSizeWithinTheLevel) {
    testing::LogCapture log;
    // Two pictures a second of this size send more than the level's rate: the budget's climb is
    // never held back by what went out.
    script->unitBytes = 250'000;
    pipeline->start();
    std::chrono::milliseconds t{0};
    const auto picture = [&](uint8_t shade) {
        submit(1280, 720, shade);
        clock->runUntil(t += 100ms);
    };
    // Waits a second, reports the loss, then submits a fresh picture, so a changed rate, frame
    // rate or size can show in the encoder before the next report.
    const auto report = [&](double loss) {
        clock->runUntil(t += 1000ms);
        pipeline->onLinkReport({loss, 50ms});
        picture(static_cast<uint8_t>(t.count() / 100));
    };
    picture(1);
    ASSERT_EQ(script->opensCopy(), (std::vector<Open>{{1280, 720, 30, 2500}}));

    for (int i = 0; i < 6; ++i) report(0.3);
    const auto rates = script->ratesCopy();
    // Each report with loss must bring the rate down further, and the open stream takes the new
    // rate without a restart.
    ASSERT_GE(rates.size(), 5u);
    for (size_t i = 1; i < rates.size(); ++i) EXPECT_LT(rates[i], rates[i - 1]);
    EXPECT_EQ(script->opensCopy().size(), 1u) << "the bit rate follows without a new stream";
    EXPECT_EQ(pipeline->frameRate(), 30);

    // The bound ends the loop even if the frame rate never falls; the check after it then fails.
    for (int i = 0; i < 20 && pipeline->frameRate() == 30; ++i) report(0.3);
    EXPECT_EQ(pipeline->frameRate(), 15);
    // The encoder stays open at 30 fps while fewer pictures are sent, so its rate is scaled up:
    // 500 kbps at a nominal 30 fps, with 15 pictures a second, is 250 kbps on the link.
    EXPECT_EQ(script->ratesCopy().back(), 2 * 250) << "twice the floor's bits per picture at half the rate";
    for (int i = 0; i < 10; ++i) report(0.3);
    EXPECT_EQ(pipeline->frameRate(), 10);
    // The same scaling at 10 fps: 250 * 30 / 10 = 750. Halving the picture is the step that needs
    // a new stream.
    EXPECT_EQ(script->opensCopy().back(), (Open{640, 360, 30, 750}));
    const auto encodes = script->encodesCopy();
    const auto halved = std::find_if(encodes.begin(), encodes.end(), [](const auto& e) { return e.width == 640; });
    ASSERT_NE(halved, encodes.end());
    EXPECT_TRUE(halved->forced) << "a new picture size starts with a key frame";
    EXPECT_TRUE(log.hasLineEndingWith("video: link budget 250 kbps, 10 fps, picture halved"));

    for (int i = 0; i < 15; ++i) report(0);
    EXPECT_EQ(pipeline->frameRate(), 30);
    // Opened with 250 kbps, the floor at the full 30 fps: size and frame rate are back before the
    // bit rate climbs. The climb to 2500 then needs no further open.
    EXPECT_EQ(script->opensCopy().back(), (Open{1280, 720, 30, 250}));
    EXPECT_EQ(script->ratesCopy().back(), 2500);
    EXPECT_TRUE(log.hasLineEndingWith("video: link budget 2500 kbps, 30 fps"));

    // A new level starts from its own values.
    report(0.3);
    pipeline->applyQualityLevel("sharp");
    picture(3);
    EXPECT_EQ(script->opensCopy().back(), (Open{1280, 720, 30, 6000}));
}

TEST_F(VideoPipelineTest, SoonAfterALimitTheBudgetClimbsNoFurtherThanAMarginOverWhatTheEncoderSent) {
    // 10,000 bytes are 80 kbit, so with one re-sent picture a second the encoder sends far less
    // than the budget.
    script->unitBytes = 10'000;
    pipeline->start();
    std::chrono::milliseconds t{0};
    submit(1280, 720, 1);
    clock->runUntil(t += 100ms);
    for (int i = 0; i < 4; ++i) {
        clock->runUntil(t += 1000ms);
        // Four reports of heavy loss are enough to go from 2500 kbps to the floor of 250.
        pipeline->onLinkReport({0.9, 50ms});
    }
    // No new picture is submitted in this test, so another second lets the still one be sent again
    // after the last report, before the rate is read.
    clock->runUntil(t += 1000ms);
    ASSERT_EQ(script->ratesCopy().back(), 250);
    // A still screen goes out once a second, 80 kbit/s: right after the limit, a clear link leaves
    // the budget at its floor rather than climbing towards the level's 2500.
    const size_t changes = script->ratesCopy().size();
    for (int i = 0; i < 4; ++i) {
        clock->runUntil(t += 1000ms);
        pipeline->onLinkReport({0, 50ms});
    }
    // Comparing the number of rate changes also catches a rise that is taken back later, which the
    // last value alone would miss.
    EXPECT_EQ(script->ratesCopy().size(), changes);
    EXPECT_EQ(pipeline->frameRate(), 30);
    // With no limit for a while, it climbs all the same.
    for (int i = 0; i < 12; ++i) {
        clock->runUntil(t += 1000ms);
        pipeline->onLinkReport({0, 50ms});
    }
    // The sent rate is still about 80 kbps here, so what has lifted the cap is the time passed
    // since the last loss and not more traffic.
    EXPECT_GT(script->ratesCopy().back(), 1500);
}

}  // namespace
}  // namespace kavri_host
