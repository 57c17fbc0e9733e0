// The banner's real window on a private X server with a window manager: where it shows, in which
// colours, its place above windows mapped later, and a real click on Stop that leaves the focus
// where it was.
#include <gtest/gtest.h>

#include "tray/gtk_banner.h"

#include "support/library_caches_lsan.h"
#include "support/quiet_gtk.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <glib.h>

#include <chrono>
#include <thread>

namespace kavri_host {
namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Runs the GTK loop until the condition holds (or 10 s pass).
template <typename Condition>
bool pumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class GtkBannerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::quietGtkEnvironment();
        xvfb_ = new testing::Xvfb("1280x720x24");
        openbox_ = new testing::Openbox();
    }
    static void TearDownTestSuite() {
        // GTK keeps its connection for the life of the process; the server goes with the test binary.
    }
    void SetUp() override {
        ASSERT_TRUE(xvfb_->ready());
        ASSERT_TRUE(openbox_->ready());
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // The banner's top-level window as the X server has it: geometry of a viewable window titled
    // "Kavri Host", and whether it is the topmost child of the root.
    struct Found {
        ::Window id = 0;
        int x = 0, y = 0, width = 0, height = 0;
        bool topmost = false;
    };
    Found banner() {
        Found found;
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (XFetchName(display_, children[i], &name) && name != nullptr) {
                if (std::string(name) == "Kavri Host" && attributes.override_redirect) {
                    found = {children[i], attributes.x, attributes.y, attributes.width, attributes.height, i + 1 == count};
                }
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }
    Rgb pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
    }
    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    ::Window focused() {
        ::Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }
    void setXftDpi(const std::string& resources) {
        XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
        XSync(display_, False);
    }

    static inline testing::Xvfb* xvfb_ = nullptr;
    static inline testing::Openbox* openbox_ = nullptr;
    Display* display_ = nullptr;
};

constexpr Rgb kRed{179, 47, 52};
constexpr Rgb kWhite{255, 255, 255};

TEST_F(GtkBannerTest, ShowsAboveLaterWindowsAndStopsOnAClickThatLeavesTheFocus) {
    int stops = 0;
    ControlBanner control([&] { ++stops; }, makeGtkBannerScreen());
    control.show(true, "Pixel 8");
    Found shown;
    ASSERT_TRUE(pumpUntil([&] {
        shown = banner();
        return shown.id != 0 && pixel(shown.x + 14, shown.y + 24) == kRed;
    }));
    EXPECT_EQ(shown.x, (1280 - 560) / 2);
    EXPECT_EQ(shown.y, 12);
    EXPECT_EQ(shown.width, 560);
    EXPECT_EQ(shown.height, 48);
    // Round ends: the corner shows what is below, the Stop button is white at its left end.
    EXPECT_NE(pixel(shown.x + 1, shown.y + 1), kRed);
    const BannerBox stop = control.layout().stop;
    EXPECT_EQ(pixel(shown.x + stop.x + 8, shown.y + stop.y + stop.height / 2), kWhite);

    // A window mapped later over the banner's place, which then has the focus.
    testing::X11TestWindow later(0, 0, 1280, 300, 0x2050a0, "later");
    XSetInputFocus(display_, later.handle(), RevertToParent, CurrentTime);
    XSync(display_, False);
    ASSERT_TRUE(pumpUntil([&] { return banner().topmost && pixel(shown.x + 14, shown.y + 24) == kRed; }));
    ASSERT_EQ(focused(), later.handle());

    click(shown.x + 100, shown.y + 24);  // on the text: nothing
    // The X server has delivered the click once a round trip after it is answered; GTK then handles it.
    XSync(display_, False);
    for (int i = 0; i < 20; ++i) pumpUntil([] { return true; });
    EXPECT_EQ(stops, 0);
    click(shown.x + stop.x + stop.width / 2, shown.y + stop.y + stop.height / 2);
    ASSERT_TRUE(pumpUntil([&] { return stops == 1; }));
    EXPECT_EQ(focused(), later.handle());

    control.show(false, "");
    ASSERT_TRUE(pumpUntil([&] { return banner().id == 0; }));
}

TEST_F(GtkBannerTest, FollowsXftDpi) {
    setXftDpi("Xft.dpi:\t144\n");
    ControlBanner control([] {}, makeGtkBannerScreen());
    control.show(true, "A phone with a name far too long to fit into the banner beside the hint and the button");
    Found shown;
    ASSERT_TRUE(pumpUntil([&] {
        shown = banner();
        return shown.id != 0 && shown.width == 840 && pixel(shown.x + 20, shown.y + 36) == kRed;
    }));
    EXPECT_EQ(shown.height, 72);
    EXPECT_EQ(shown.y, 18);
    EXPECT_EQ(shown.x, (1280 - 840) / 2);
    // The long name is cut before the hint: the gap between text and hint stays red.
    const BannerLayout& layout = control.layout();
    for (int x = layout.text.x + layout.text.width + 1; x < layout.hint.x; ++x)
        EXPECT_EQ(pixel(shown.x + x, shown.y + 36), kRed) << x;
    setXftDpi("");
}

}  // namespace
}  // namespace kavri_host
