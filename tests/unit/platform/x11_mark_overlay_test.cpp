/*
 * Checks the X11 mark overlay by reading pixels back from a private Xvfb server. A test stores a
 * MarkScene in SceneSource and calls wake(); the overlay then collects the scene through its
 * callback, and Screen polls the root window until the expected colour shows. After each change
 * one pixel is polled first and the others are read once, so the polled check has to stay in
 * front.
 */
#include <gtest/gtest.h>

#include "platform/mark_overlay.h"

#include "support/child_process.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kavri_host {
namespace {

using platform::MarkScene;
using platform::ScreenPoint;

// Written as 0xRRGGBB, the form pixel() returns. Blue and green are window backgrounds, red is the
// inside of a mark.
constexpr unsigned long kRed = 0xff2828;
constexpr unsigned long kBlue = 0x0000ff;
constexpr unsigned long kGreen = 0x00ff00;

// The scene the overlay is to show, handed over as ScreenMarks would.
class SceneSource {
public:
    void set(MarkScene scene) {
        std::lock_guard lock(mutex_);
        scene_ = std::move(scene);
    }
    std::optional<MarkScene> refresh(bool woken) {
        std::lock_guard lock(mutex_);
        if (!woken) return std::nullopt;
        // A copy made under the lock, so a later set() cannot alter a scene already handed out.
        return scene_;
    }

private:
    std::mutex mutex_;
    MarkScene scene_;
};

class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    unsigned long pixel(int x, int y) {
        // An image of the root window includes the windows mapped on it, so this reads what a user
        // would see at that point.
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return value;
    }
    bool becomes(int x, int y, unsigned long rgb) {
        return testing::eventually([&] { return pixel(x, y) == rgb; });
    }

private:
    Display* display_;
};

TEST(X11MarkOverlayTest, MarksShowAboveEveryWindowAndGoWhenTheSceneIsEmpty) {
    testing::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ready());
    testing::X11TestWindow below(0, 0, 640, 480, kBlue);
    Screen screen;
    SceneSource source;
    auto overlay = platform::makeX11MarkOverlay([&](bool woken) { return source.refresh(woken); });

    source.set({{{{50, 50}, {150, 50}}, {{400, 400}}}, ScreenPoint{320, 240}});
    overlay->wake();
    EXPECT_TRUE(screen.becomes(320, 240, kRed)) << "the dot's inside";
    EXPECT_EQ(screen.pixel(320 + 12, 240), 0xffffffu) << "the dot's white outline";
    EXPECT_EQ(screen.pixel(320, 200), kBlue) << "beside the dot the window shows through";
    // Centred on y = 50, the stroke reaches about 3 pixels either way: 52 is inside it and 56 is
    // not.
    EXPECT_EQ(screen.pixel(100, 52), kRed) << "a stroke 6 pixels wide";
    EXPECT_EQ(screen.pixel(100, 56), kBlue);
    EXPECT_EQ(screen.pixel(400, 400), kRed) << "a stroke of one point";

    // A window mapped later still has the marks above it.
    testing::X11TestWindow later(300, 220, 100, 100, kGreen);
    EXPECT_TRUE(screen.becomes(320, 240, kRed));
    EXPECT_EQ(screen.pixel(310, 300), kGreen);

    source.set({});
    overlay->wake();
    // The later window covers x 300 to 399 and y 220 to 319, so with the dot gone its green shows
    // here.
    EXPECT_TRUE(screen.becomes(320, 240, kGreen));
    EXPECT_EQ(screen.pixel(100, 50), kBlue);
}

TEST(X11MarkOverlayTest, WithoutADisplayItTakesWakesAndGoesDownAtOnce) {
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("DISPLAY", ":999", 1);
    // Declared outside the block so that it outlives the overlay, whose callback writes to it.
    std::atomic<int> refreshed{0};
    {
        auto overlay = platform::makeX11MarkOverlay([&](bool) {
            ++refreshed;
            return std::optional<MarkScene>();
        });
        overlay->wake();
        EXPECT_TRUE(testing::eventually([&] { return refreshed > 0; }));
    }
    if (before != nullptr) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kavri_host
