/*
 * Checks the desktop listing and the screen grabbers against a virtual X server. Test windows in
 * plain colours are placed at known positions, then the lists, rectangles and single pixels that
 * come back are compared with them. Monitors are set up with xrandr, so their layout can change
 * while a grabber is open. Grabbers follow one cycle: a change is reported, a grab takes the
 * picture and clears the report. The last test adds a real window manager, because hiding a window
 * needs one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/desktop.h"
#include "platform/screen_grabber.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

// After gtest, whose names the X headers' macros would take.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kavri_host {
namespace {

using testing::X11TestWindow;

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGrey = 0x404040;

// The pixel at (x, y) as 0xRRGGBB.
uint32_t pixelAt(const platform::GrabbedPicture& p, int x, int y) {
    // Rows are rowPitch bytes apart, which may be more than four times the width. The bytes lie as
    // blue, green, red and one that is ignored, so pure red has 0xff in px[2].
    const uint8_t* px = p.pixels + static_cast<size_t>(y) * p.rowPitch + 4 * x;
    return (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
}

// Moves the pointer as a mouse or the input injector does (a warp is no move of a device).
void movePointerLikeAMouse(int x, int y) {
    // A connection of its own, since this also runs on a second thread while the grabber waits on
    // the first.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    // Makes sure that the server has handled the motion before the connection closes.
    XSync(d, False);
    XCloseDisplay(d);
}

class X11DesktopTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a server.
    void SetUp() override { ASSERT_TRUE(xvfb.ready()); }
    testing::Xvfb xvfb;
};

TEST_F(X11DesktopTest, MonitorsComeFromRandr) {
    auto desktop = platform::openDesktop();
    ASSERT_TRUE(desktop);
    auto monitors = desktop->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].rect, (platform::Rect{0, 0, 1920, 1080}));

    // The geometry is width/mm x height/mm + x + y, and the star marks the primary monitor. The
    // two halves of the 1920-pixel screen become LEFT and RIGHT.
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "*LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    // The same desktop object is asked again, so the layout must be read anew and not kept from
    // the first call.
    monitors = desktop->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].name, "LEFT");
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[1].name, "RIGHT");
    EXPECT_FALSE(monitors[1].primary);
    EXPECT_EQ(monitors[1].rect, (platform::Rect{960, 0, 960, 1080}));
}

TEST_F(X11DesktopTest, WindowsAreListedTopmostFirstAndVanishWhenClosed) {
    auto desktop = platform::openDesktop();
    ASSERT_TRUE(desktop);
    X11TestWindow lower(10, 20, 300, 200, kRed, "Lower ünïcode");
    // Created last and therefore on top, so it must come first in the list.
    X11TestWindow upper(50, 60, 120, 80, kGreen, "Upper");
    const auto windows = desktop->windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].handle, upper.handle());
    EXPECT_EQ(windows[0].title, "Upper");
    EXPECT_EQ(windows[0].rect, (platform::Rect{50, 60, 120, 80}));
    EXPECT_EQ(windows[0].pid, ::getpid());
    EXPECT_EQ(windows[1].title, "Lower ünïcode");

    upper.destroy();
    // A handle kept after its window closed gives no rectangle instead of an old one.
    EXPECT_FALSE(desktop->windowRect(windows[0].handle));
    EXPECT_EQ(desktop->windows().size(), 1u);
}

TEST_F(X11DesktopTest, WindowManagerStackingListIsFollowed) {
    auto desktop = platform::openDesktop();
    ASSERT_TRUE(desktop);
    // By creation the server has B above A. The manager's list runs from bottom to top, so {B, A}
    // puts A first, and the window missing from it must not be listed.
    X11TestWindow a(0, 0, 100, 100, kRed, "A");
    X11TestWindow b(10, 10, 100, 100, kGreen, "B");
    X11TestWindow unmanaged(20, 20, 100, 100, kBlue, "not managed");
    // The manager stacks A above B, whatever the server's own order.
    a.setStackingList({b.handle(), a.handle()});
    const auto windows = desktop->windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "A");
    EXPECT_EQ(windows[1].title, "B");
}

TEST_F(X11DesktopTest, MonitorGrabShowsTheScreenAndThePointer) {
    X11TestWindow window(100, 100, 200, 150, kRed);
    window.fillRoot(kGrey);
    window.warpPointer(1500, 700);
    auto grabbers = platform::makeScreenGrabberFactory();
    // No monitor was set up under this name: the rectangle given here decides what is grabbed.
    auto grabber = grabbers->forMonitor({"RIGHT", {960, 0, 960, 1080}, false});
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->sourceSize(), (platform::PictureSize{960, 1080}));
    auto picture = grabber->grab(960, 1080);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 960);
    EXPECT_GE(picture->rowPitch, 4 * 960);
    EXPECT_EQ(pixelAt(*picture, 10, 10), kGrey);
    // The pointer (at 1500, 700 on the screen) is drawn in around its hot spot.
    int changed = 0;
    // The picture starts at screen x 960, so the pointer is at 1500 - 960 = 540. More than 10 of
    // the 1024 pixels around it must differ from the background.
    for (int y = 700 - 16; y < 700 + 16; ++y)
        for (int x = 540 - 16; x < 540 + 16; ++x) changed += pixelAt(*picture, x, y) != kGrey;
    EXPECT_GT(changed, 10);

    auto left = grabbers->forMonitor({"LEFT", {0, 0, 960, 1080}, true});
    ASSERT_TRUE(left);
    picture = left->grab(960, 1080);
    ASSERT_TRUE(picture);
    // The window covers x 100 to 299 and y 100 to 249. The points are one inside, one just left of
    // it, its last pixel and the first one beyond its corner.
    EXPECT_EQ(pixelAt(*picture, 150, 150), kRed);
    EXPECT_EQ(pixelAt(*picture, 99, 150), kGrey);
    EXPECT_EQ(pixelAt(*picture, 299, 249), kRed);
    EXPECT_EQ(pixelAt(*picture, 300, 250), kGrey);
}

TEST_F(X11DesktopTest, GrabberReportsChangesOfThePictureAndThePointer) {
    X11TestWindow window(100, 100, 200, 150, kRed);
    window.warpPointer(10, 10);
    auto grabber = platform::makeScreenGrabberFactory()->forMonitor({"screen", {0, 0, 1920, 1080}, true});
    ASSERT_TRUE(grabber);
    // A new grabber reports a change before its first grab, so a caller that waits for changes
    // still gets a first picture.
    EXPECT_TRUE(grabber->changed());
    ASSERT_TRUE(grabber->grab(1920, 1080));
    EXPECT_FALSE(grabber->changed());
    window.fill(kGreen);
    EXPECT_TRUE(testing::eventually([&] { return grabber->changed(); }));
    auto picture = grabber->grab(1920, 1080);
    ASSERT_TRUE(picture);
    EXPECT_EQ(pixelAt(*picture, 150, 150), kGreen);
    EXPECT_FALSE(grabber->changed());
    // The server reports the pointer's moves: a still screen needs no polling, and a move ends the
    // wait at once.
    EXPECT_TRUE(grabber->reportsEveryChange());
    // The move comes after about 50 ms and the wait may last 5 s, so returning within 2 s shows
    // that the move ended it and not the timeout.
    const auto waitFrom = std::chrono::steady_clock::now();
    std::thread mover([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        movePointerLikeAMouse(500, 500);
    });
    grabber->waitForChange(std::chrono::seconds(5));
    mover.join();
    EXPECT_LT(std::chrono::steady_clock::now() - waitFrom, std::chrono::seconds(2));
    EXPECT_TRUE(grabber->changed());
    ASSERT_TRUE(grabber->grab(1920, 1080));
    EXPECT_FALSE(grabber->changed());
    // A warp is no move of a device: it is seen when the pointer is next looked at anyway.
    window.warpPointer(700, 700);
    // Polled, because no event announces a warp.
    EXPECT_TRUE(testing::eventually([&] { return grabber->changed(); }));
}

// A monitor that RandR moves or resizes is followed by its name; one that is removed ends the source.
TEST_F(X11DesktopTest, MonitorGrabFollowsTheLayoutUntilTheMonitorIsGone) {
    X11TestWindow marker(1500, 700, 200, 200, kRed);
    marker.fillRoot(kGrey);
    marker.warpPointer(0, 0);
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "*LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    auto grabber = platform::makeScreenGrabberFactory()->forMonitor({"RIGHT", {960, 0, 960, 1080}, false});
    ASSERT_TRUE(grabber);
    ASSERT_EQ(grabber->sourceSize(), (platform::PictureSize{960, 1080}));
    auto picture = grabber->grab(960, 1080);
    ASSERT_TRUE(picture);
    // The marker starts at 1500 - 960 = 540 across and 700 down in this picture, so (600, 800) is
    // well inside it.
    EXPECT_EQ(pixelAt(*picture, 600, 800), kRed);

    // RIGHT becomes the bottom-right quarter of the screen, where the marker now sits at (60, 160).
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--delmonitor", "RIGHT"}), 0);
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "RIGHT", "480/127x540/143+1440+540", "none"}), 0);
    // Between the two commands no monitor has this name, so the size is polled. The grabber must
    // come through that gap and pick up the new rectangle.
    ASSERT_TRUE(testing::eventually([&] { return grabber->sourceSize() == platform::PictureSize{480, 540}; }));
    EXPECT_TRUE(grabber->changed());
    picture = grabber->grab(480, 540);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 480);
    EXPECT_EQ(pixelAt(*picture, 60 + 10, 160 + 10), kRed);
    EXPECT_EQ(pixelAt(*picture, 59, 159), kGrey);

    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--delmonitor", "RIGHT"}), 0);
    // Without the monitor there is neither a size nor a picture, which tells the caller that the
    // source has ended.
    EXPECT_TRUE(testing::eventually([&] { return !grabber->sourceSize(); }));
    EXPECT_FALSE(grabber->grab(480, 540));
}

TEST_F(X11DesktopTest, WindowGrabShowsItsOwnContentEvenWhenCovered) {
    X11TestWindow shared(0, 0, 320, 240, kBlue);
    X11TestWindow cover(100, 100, 400, 300, kGreen);
    // Far from the window, so that the pointer cannot be drawn over a pixel checked below.
    shared.warpPointer(1800, 1000);
    auto grabber = platform::makeScreenGrabberFactory()->forWindow(shared.handle());
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->sourceSize(), (platform::PictureSize{320, 240}));
    auto picture = grabber->grab(320, 240);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 320);
    ASSERT_EQ(picture->height, 240);
    // The cover starts at (100, 100), so the first point is in the open and the other two lie
    // beneath it.
    for (const auto& [x, y] : {std::pair{5, 5}, {150, 150}, {319, 239}}) EXPECT_EQ(pixelAt(*picture, x, y), kBlue);

    shared.fill(kRed);
    shared.resize(200, 100);
    // The open grabber must follow the smaller size by itself; (199, 99) is the last pixel of the
    // new picture.
    EXPECT_EQ(grabber->sourceSize(), (platform::PictureSize{200, 100}));
    picture = grabber->grab(200, 100);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 200);
    EXPECT_EQ(pixelAt(*picture, 199, 99), kRed);

    shared.destroy();
    EXPECT_FALSE(grabber->sourceSize());
    // A window that is gone gives no grabber at all.
    EXPECT_FALSE(platform::makeScreenGrabberFactory()->forWindow(shared.handle()));
}


// Under a window manager a hidden window loses the storage its pictures came from: after it is shown
// again, its pictures must come from the new storage, not stay frozen on the old.
TEST_F(X11DesktopTest, WindowGrabFollowsTheWindowBackFromHiding) {
    testing::Openbox openbox;
    ASSERT_TRUE(openbox.ready());
    auto desktop = platform::openDesktop();
    ASSERT_TRUE(desktop);
    X11TestWindow shared(100, 100, 320, 240, kBlue);
    shared.warpPointer(1900, 1070);
    // The window manager handles the showing in its own time, so the test waits until the window
    // can be seen.
    ASSERT_TRUE(testing::eventually([&] { return openbox.viewable(shared.handle()); }));
    auto grabber = platform::makeScreenGrabberFactory()->forWindow(shared.handle());
    ASSERT_TRUE(grabber);
    // Gives nothing when there is no size or no picture. An empty result equals no colour, so the
    // polls below simply try again.
    const auto grabCentre = [&]() -> std::optional<uint32_t> {
        if (!grabber->sourceSize()) return std::nullopt;
        const auto picture = grabber->grab(320, 240);
        if (!picture) return std::nullopt;
        return pixelAt(*picture, 160, 120);
    };
    ASSERT_TRUE(testing::eventually([&] { return grabCentre() == kBlue; }));

    struct Hiding {
        const char* name;
        std::function<void()> hide;
        std::function<void()> show;
    };
    // Two ways of hiding: by an action on the window itself, and by leaving the desktop that it is
    // on.
    const Hiding hidings[] = {
        {"minimise and restore", [&] { openbox.iconify(shared.handle()); },
         [&] { desktop->activate(shared.handle()); }},
        {"another desktop and back", [&] { openbox.switchToDesktop(1); }, [&] { openbox.switchToDesktop(0); }},
    };
    uint32_t colour = kBlue;
    for (const auto& hiding : hidings) {
        SCOPED_TRACE(hiding.name);
        hiding.hide();
        // Waits until the window is really hidden, or the grab below could still find a picture.
        ASSERT_TRUE(testing::eventually([&] { return !openbox.viewable(shared.handle()); }));
        EXPECT_FALSE(grabCentre()) << "a hidden window has no picture";
        hiding.show();
        ASSERT_TRUE(testing::eventually([&] { return openbox.viewable(shared.handle()); }));
        // Blue turns to red in the first round and red to green in the second. Each round has a
        // new colour, so a picture frozen on the old storage cannot match.
        colour = colour == kRed ? kGreen : kRed;
        // Painted after the window is back, so the new colour goes to its new storage.
        shared.fill(colour);
        EXPECT_TRUE(testing::eventually([&] { return grabCentre() == colour; }));
    }
}

}  // namespace
}  // namespace kavri_host
