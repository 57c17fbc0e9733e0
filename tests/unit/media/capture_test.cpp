/*
 * Runs Capture against fake screen sources and checks which pictures reach the callback, at what
 * size and when. A test registers a source with the grabber factory, starts a monitor or window
 * capture, then steers the source by touching, resizing, stilling or closing it. Pictures arrive
 * on a thread other than the test's, so results are kept under a mutex or in atomics and awaited
 * with eventually(). One test swaps in a virtual pacing clock for exact times; the others run in
 * real time and leave some slack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "fakes/fake_pacing_clock.h"
#include "fakes/fake_screen_grabber.h"
#include "media/capture.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace kavri_host {
namespace {

using platform::PictureSize;
using testing::eventually;
using testing::FakeScreenSource;

// Keeps what each delivered picture looked like.
struct Recorder {
    // Keeps the size and a verdict instead of the pixels, so nothing points into the delivered
    // buffer once the callback returns.
    struct Frame {
        int width, height;
        bool patternOk;
    };
    // Guards `frames`, which the capture's thread fills while the test's thread reads it.
    std::mutex mutex;
    std::vector<Frame> frames;

    FrameCallback callback() {
        // The callback holds `this`, so the recorder must outlive the capture that calls it; the
        // tests declare it first.
        return [this](const uint8_t* pixels, int pitch, int width, int height) {
            bool ok = pitch >= 4 * width;
            // Looks at a coarse grid instead of each pixel: 64x48 gives steps of 9 and 6, so 8 x 8
            // samples. The least step of 1 keeps the loops moving when a side is under 7 pixels
            // and the division gives 0.
            for (int y = 0; y < height && ok; y += std::max(1, height / 7))
                for (int x = 0; x < width && ok; x += std::max(1, width / 7)) {
                    const uint8_t* p = pixels + static_cast<size_t>(y) * pitch + 4 * x;
                    // Blue depends on the column and green on the row, so a shifted picture or a
                    // wrong pitch shows up.
                    ok = p[0] == FakeScreenSource::blue(x) && p[1] == FakeScreenSource::green(y);
                }
            std::lock_guard lock(mutex);
            frames.push_back({width, height, ok});
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Hands out a copy so that a test can walk the frames without holding the lock.
    std::vector<Frame> copy() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() {
        grabbers->addMonitor("LEFT", monitor);
        grabbers->addWindow(0x400007, window);
    }
    // Shared with the factory, so a test keeps steering the very source that is being captured.
    std::shared_ptr<FakeScreenSource> monitor = std::make_shared<FakeScreenSource>(PictureSize{64, 48});
    std::shared_ptr<FakeScreenSource> window = std::make_shared<FakeScreenSource>(PictureSize{200, 100});
    std::shared_ptr<testing::FakeScreenGrabberFactory> grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
    Recorder recorder;
};

TEST_F(CaptureTest, DeliversMonitorPicturesAtTheFrameRate) {
    testing::LogCapture log;
    Capture capture(grabbers);
    capture.setFrameRate(100);
    ASSERT_TRUE(capture.startMonitor({"LEFT", {0, 0, 64, 48}, true}, recorder.callback()));
    EXPECT_TRUE(log.hasLineEndingWith("capture: started 64x48"));
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 5; }));
    capture.stop();
    for (const auto& frame : recorder.copy()) {
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        EXPECT_TRUE(frame.patternOk);
    }
}

// Virtual time moves only through the capture's own sleeps, so each picture's time says whether it
// waited for the frame interval, for a change, or for nothing.
TEST_F(CaptureTest, FrameRateIsALeastIntervalSinceTheLastPictureNotASchedule) {
    using std::chrono::milliseconds;
    auto clock = std::make_shared<testing::FakePacingClock>();
    std::mutex mutex;
    std::vector<milliseconds> times;
    // Takes the lock for each look, because the callback appends to `times` from the capture's
    // thread.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return times.size();
    };
    Capture capture(grabbers, clock);
    capture.setFrameRate(10);
    monitor->setStill(true);
    ASSERT_TRUE(capture.startMonitor({"LEFT", {0, 0, 64, 48}, true}, [&](const uint8_t*, int, int, int) {
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::duration_cast<milliseconds>(clock->now()));
    }));
    ASSERT_TRUE(eventually([&] { return count() == 1; }));

    // A change right after a picture waits for the rest of the interval.
    monitor->touch();
    // At 10 pictures a second the interval is 100 ms. The first picture came at 0 ms, so the
    // change made at once after it is still held back at 99 ms.
    clock->runUntil(milliseconds(99));
    EXPECT_EQ(count(), 1u);
    clock->runUntil(milliseconds(100));
    ASSERT_EQ(count(), 2u);

    // After a quiet interval the capture sleeps on the source's news, not on the clock: a change is
    // grabbed although virtual time cannot pass 200 ms.
    auto quiet = std::async(std::launch::async, [&] { clock->runUntil(milliseconds(200)); });
    // Once the source is being waited on, the count of two grabs is settled: the third can come
    // only from the touch below.
    ASSERT_TRUE(eventually([&] { return monitor->waiting(); }));
    EXPECT_EQ(monitor->grabs(), 2);
    monitor->touch();
    ASSERT_TRUE(eventually([&] { return count() == 3; }));
    // Lets the helper finish moving the clock before this thread moves it again.
    quiet.get();

    // A source that keeps changing is grabbed once an interval.
    monitor->setStill(false);
    clock->runUntil(milliseconds(500));
    capture.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(times, (std::vector<milliseconds>{milliseconds(0), milliseconds(100), milliseconds(200),
                                                 milliseconds(300), milliseconds(400), milliseconds(500)}));
}

TEST_F(CaptureTest, StartFailsForAnUnknownSource) {
    testing::LogCapture log;
    Capture monitorCapture(grabbers);
    // The failure comes back from the start call itself, so the caller need not wait for pictures
    // that will not come.
    EXPECT_FALSE(monitorCapture.startMonitor({"NOPE", {0, 0, 10, 10}, false}, recorder.callback()));
    EXPECT_TRUE(log.hasLineEndingWith("capture: cannot capture monitor NOPE"));
    Capture windowCapture(grabbers);
    EXPECT_FALSE(windowCapture.startWindow(0x1234, recorder.callback()));
    EXPECT_TRUE(log.hasLineEndingWith("capture: cannot capture window 0x1234"));
}

TEST_F(CaptureTest, ResizedWindowGivesOnePictureAtTheSmallerSizeThenTheNewSize) {
    Capture capture(grabbers);
    capture.setFrameRate(200);
    ASSERT_TRUE(capture.startWindow(0x400007, recorder.callback()));
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }));
    // Going from 200x100 to 100x150, the picture in between takes the smaller of each side:
    // 100x100.
    window->resize({100, 150});
    ASSERT_TRUE(eventually([&] {
        const auto frames = recorder.copy();
        return !frames.empty() && frames.back().width == 100 && frames.back().height == 150;
    }));
    capture.stop();

    const auto frames = recorder.copy();
    // The frames fall into three runs: some at the old size, exactly one at the common size, and
    // the rest at the new size.
    size_t i = 0;
    while (i < frames.size() && frames[i].width == 200) EXPECT_EQ(frames[i++].height, 100);
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].width, 100);
    EXPECT_EQ(frames[i].height, 100);
    for (++i; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 100);
        EXPECT_EQ(frames[i].height, 150);
    }
    for (const auto& frame : frames) EXPECT_TRUE(frame.patternOk);
}

TEST_F(CaptureTest, StillSourceIsNotGrabbedUntilItChangesOrResizes) {
    Capture capture(grabbers);
    capture.setFrameRate(200);
    ASSERT_TRUE(capture.startMonitor({"LEFT", {0, 0, 64, 48}, true}, recorder.callback()));
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }));
    monitor->setStill(true);
    const int grabs = monitor->grabs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(monitor->grabs(), grabs + 1);  // one may have been under way
    // Read after the pause, so a picture that was under way when the source went still is already
    // counted.
    const size_t frames = recorder.count();
    // A resize shows even on a still source: once at the smaller size, then at the new one.
    monitor->resize({100, 20});
    ASSERT_TRUE(eventually([&] { return recorder.count() == frames + 2; }));
    // Time for a third picture to turn up, which would break the exact count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto seen = recorder.copy();
    ASSERT_EQ(seen.size(), frames + 2);
    // From 64x48 to 100x20 the smaller sides are 64 and 20.
    EXPECT_EQ(seen[frames].width, 64);
    EXPECT_EQ(seen[frames].height, 20);
    EXPECT_EQ(seen[frames + 1].width, 100);
    monitor->setStill(false);
    // Two pictures came from the resize; two more show that the source is grabbed regularly again.
    ASSERT_TRUE(eventually([&] { return recorder.count() >= frames + 4; }));
    capture.stop();
    EXPECT_EQ(recorder.copy().back().width, 100);
}

TEST_F(CaptureTest, AStillSourceWhoseEveryChangeIsReportedIsLookedAtOnlyNowAndThen) {
    for (const bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "every change reported" : "the pointer unreported");
        auto source = std::make_shared<FakeScreenSource>(PictureSize{64, 48});
        source->reportEveryChange(reported);
        grabbers->addMonitor("STILL", source);
        Recorder pictures;
        Capture capture(grabbers);
        capture.setFrameRate(30);
        ASSERT_TRUE(capture.startMonitor({"STILL", {0, 0, 64, 48}, true}, pictures.callback()));
        ASSERT_TRUE(eventually([&] { return pictures.count() >= 1; }));
        source->setStill(true);
        ASSERT_TRUE(eventually([&] { return source->waiting(); }));
        // Read while a wait is already under way, so the limit of one more leaves room for a
        // single new wait.
        const int waits = source->waits();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Once an interval (about a dozen looks), or one wait of a second.
        if (reported) EXPECT_LE(source->waits(), waits + 1);
        else EXPECT_GE(source->waits(), waits + 5);
        // A change ends the wait at once either way.
        const size_t frames = pictures.count();
        // The bound of 300 ms tells a wake from a timeout: a one-second wait that began before the
        // 400 ms pause would have lasted only about 700 ms by then.
        source->touch();
        EXPECT_TRUE(eventually([&] { return pictures.count() > frames; }, std::chrono::milliseconds(300)));
        capture.stop();
    }
}

TEST_F(CaptureTest, PicturesOnePixelWideOrHighAreNotDelivered) {
    for (const PictureSize size : {PictureSize{1, 48}, PictureSize{64, 1}}) {
        auto source = std::make_shared<FakeScreenSource>(size);
        grabbers->addMonitor("THIN", source);
        Recorder thin;
        Capture capture(grabbers);
        capture.setFrameRate(200);
        ASSERT_TRUE(capture.startMonitor({"THIN", {0, 0, size.width, size.height}, false}, thin.callback()));
        // Waits on grabs, since no picture will come to wait for; three of them show that the
        // capture kept trying.
        ASSERT_TRUE(eventually([&] { return source->grabs() >= 3; }));
        capture.stop();
        EXPECT_EQ(thin.count(), 0u);
    }
}

TEST_F(CaptureTest, FailedGrabsAreSkippedAndCaptureGoesOn) {
    Capture capture(grabbers);
    capture.setFrameRate(200);
    // Set before the start, so that the very first grab fails.
    monitor->failGrabs(true);
    // Even a source that reports no change is grabbed again after a failure.
    monitor->setStill(true);
    ASSERT_TRUE(capture.startMonitor({"LEFT", {0, 0, 64, 48}, true}, recorder.callback()));
    ASSERT_TRUE(eventually([&] { return monitor->grabs() >= 3; }));
    EXPECT_EQ(recorder.count(), 0u);
    // The same capture recovers without a new start, and the still source delivers the first
    // picture it owed.
    monitor->failGrabs(false);
    EXPECT_TRUE(eventually([&] { return recorder.count() >= 1; }));
}

TEST_F(CaptureTest, ClosedWindowEndsThePicturesWithoutACrash) {
    testing::LogCapture log;
    Capture capture(grabbers);
    capture.setFrameRate(200);
    ASSERT_TRUE(capture.startWindow(0x400007, recorder.callback()));
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }));
    window->close();
    ASSERT_TRUE(eventually([&] { return log.hasLineEndingWith("capture: source closed"); }));
    // Both counts are read after the log line, so any rise during the next 30 ms, six intervals at
    // 200 a second, would be work done after the end.
    const int grabs = window->grabs();
    const size_t frames = recorder.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(window->grabs(), grabs);
    EXPECT_EQ(recorder.count(), frames);
    capture.stop();
}

// Nobody watching: a changing source costs no grabs, yet its closing is still noticed.
TEST_F(CaptureTest, PausedCaptureGrabsNothingButNoticesTheSourceClosing) {
    testing::LogCapture log;
    Capture capture(grabbers);
    capture.setFrameRate(200);
    // Paused before the start, so even the first picture is held back.
    capture.setActive(false);
    ASSERT_TRUE(capture.startWindow(0x400007, recorder.callback()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(window->grabs(), 0);

    capture.setActive(true);
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 3; }));
    capture.setActive(false);
    // No allowance for a grab under way here: the count must stand still once setActive(false) has
    // returned.
    const int grabs = window->grabs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(window->grabs(), grabs);

    // Being paused is not being ended; only the closing source turns this true.
    EXPECT_FALSE(capture.ended());
    window->close();
    ASSERT_TRUE(eventually([&] { return capture.ended(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(log.hasLineEndingWith("capture: source closed"));
    // The closing was noticed without a single grab.
    EXPECT_EQ(window->grabs(), grabs);
    capture.stop();
}

TEST_F(CaptureTest, StopWaitsForThePictureInDeliveryAndNothingRunsAfterIt) {
    // `entered` tells the test that the first callback is running, and `release` keeps it there
    // until the test lets go. They are declared before the capture, so they outlive its callbacks.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    Capture capture(grabbers);
    capture.setFrameRate(200);
    ASSERT_TRUE(capture.startMonitor({"LEFT", {0, 0, 64, 48}, true}, [&](const uint8_t*, int, int, int) {
        inside = true;
        // Only the first call may do this: setting a promise twice throws.
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
        inside = false;
    }));
    entered.get_future().wait();
    // Runs on another thread because it blocks until the callback returns, and this thread is the
    // one that has to release the callback.
    auto stopped = std::async(std::launch::async, [&] { capture.stop(); });
    // A timeout is the wanted result: stop() is still waiting for the callback.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    stopped.get();
    // False only if the callback had run to its end before stop() returned.
    EXPECT_FALSE(inside);
    const int after = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, after);
    capture.stop();  // twice is harmless
}

TEST_F(CaptureTest, StopFromTheFrameCallbackEndsCaptureWithoutDeadlock) {
    std::atomic<int> calls{0};
    // Held by pointer so that the test chooses when it is destroyed.
    auto capture = std::make_unique<Capture>(grabbers);
    capture->setFrameRate(200);
    Capture* raw = capture.get();
    ASSERT_TRUE(capture->startMonitor({"LEFT", {0, 0, 64, 48}, true}, [&](const uint8_t*, int, int, int) {
        ++calls;
        // Runs on the thread that delivers the pictures, where waiting for the current delivery to
        // end would be waiting for itself.
        raw->stop();
    }));
    ASSERT_TRUE(eventually([&] { return calls >= 1; }));
    // Destroys a capture that was already stopped from within; the count of one shows that no
    // picture followed that stop.
    capture.reset();
    EXPECT_EQ(calls, 1);
}

TEST_F(CaptureTest, NeverStartedCaptureIsDestroyedQuietly) {
    Capture capture(grabbers);
    // There is no delivery to wait for, so both calls must simply return, as must the destructor.
    capture.stop();
    capture.stop();
}

}  // namespace
}  // namespace kavri_host
