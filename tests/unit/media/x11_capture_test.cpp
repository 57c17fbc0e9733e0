/*
 * Runs Capture against an 800x600 Xvfb server and checks the pictures and log lines that come out.
 * record() makes the callback handed to Capture, which reduces each picture to its size and centre
 * colour in seen; copy() gives the test a snapshot under the same mutex. Each test shows a window
 * of known colour, starts the capture and waits for a first picture before it changes, resizes or
 * closes the window.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "media/capture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace kavri_host {
namespace {

using testing::eventually;
using testing::X11TestWindow;

struct Seen {
    int width, height;
    uint32_t centre;  // 0xRRGGBB
};

class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb.ready()); }

    FrameCallback record() {
        return [this](const uint8_t* pixels, int pitch, int width, int height) {
            // Four bytes per pixel, blue first: at 800x600 the sample is row 300, byte 1600, where
            // bytes 80 c0 12 become 0x12c080. Rows are stepped by pitch, which need not equal
            // width * 4.
            const uint8_t* p = pixels + static_cast<size_t>(height / 2) * pitch + 4 * (width / 2);
            std::lock_guard lock(mutex);
            seen.push_back({width, height, (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]});
        };
    }
    std::vector<Seen> copy() {
        std::lock_guard lock(mutex);
        return seen;
    }

    testing::Xvfb xvfb{"800x600x24"};
    std::mutex mutex;
    std::vector<Seen> seen;
};

TEST_F(X11CaptureTest, MonitorPicturesArrive) {
    testing::LogCapture log;
    // Covers x 300 to 499 and y 200 to 399, so the sampled pixel (400, 300) lies inside it.
    X11TestWindow window(300, 200, 200, 200, 0x12c080);
    window.warpPointer(10, 10);
    Capture capture;
    ASSERT_TRUE(capture.startMonitor({"screen", {0, 0, 800, 600}, true}, record()));
    EXPECT_TRUE(log.hasLineEndingWith("capture: started 800x600"));
    ASSERT_TRUE(eventually([&] { return copy().size() >= 1; }));
    // A still screen gives no more pictures; a change does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(copy().size(), 1u);
    window.fill(0xa01020);
    ASSERT_TRUE(eventually([&] { return copy().back().centre == 0xa01020u; }));
    capture.stop();
    const auto frames = copy();
    EXPECT_EQ(frames.front().centre, 0x12c080u);
    for (const Seen& s : frames) {
        EXPECT_EQ(s.width, 800);
        EXPECT_EQ(s.height, 600);
    }
}

TEST_F(X11CaptureTest, ResizedWindowFollowsTheResizeRule) {
    X11TestWindow window(0, 0, 200, 100, 0x3050a0);
    window.warpPointer(700, 500);
    Capture capture;
    capture.setFrameRate(60);
    ASSERT_TRUE(capture.startWindow(window.handle(), record()));
    ASSERT_TRUE(eventually([&] { return copy().size() >= 1; }));
    window.resize(100, 150);
    ASSERT_TRUE(eventually([&] {
        const auto frames = copy();
        return frames.back().width == 100 && frames.back().height == 150;
    }));
    capture.stop();

    const auto frames = copy();
    // Expected order: 200x100 pictures, exactly one 100x100, then only 100x150. The middle size
    // takes the smaller of old and new in each dimension: min(200, 100) by min(100, 150).
    size_t i = 0;
    while (i < frames.size() && frames[i].width == 200) EXPECT_EQ(frames[i++].height, 100);
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].width, 100);
    EXPECT_EQ(frames[i].height, 100);
    for (++i; i < frames.size(); ++i) EXPECT_EQ(frames[i].height, 150);
    for (const Seen& s : frames) EXPECT_EQ(s.centre, 0x3050a0u);
}

TEST_F(X11CaptureTest, ClosedWindowEndsThePictures) {
    testing::LogCapture log;
    auto window = std::make_unique<X11TestWindow>(0, 0, 64, 64, 0xffffff);
    Capture capture;
    ASSERT_TRUE(capture.startWindow(window->handle(), record()));
    ASSERT_TRUE(eventually([&] { return !copy().empty(); }));
    window.reset();
    EXPECT_TRUE(eventually([&] { return log.hasLineEndingWith("capture: source closed"); }));
}

}  // namespace
}  // namespace kavri_host
