/*
 * Checks that a close request reaches a client as a WM_DELETE_WINDOW message, first on a bare
 * server and then with Openbox running. PoliteWindow maps a window on its own connection, the
 * closer gets its handle, and askedToClose() looks for the message in that client's queue. Being
 * asked does not close the window; the first test destroys it itself before expecting kGone.
 */
#include <gtest/gtest.h>

#include "platform/pc_actions.h"
#include "support/openbox.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <memory>

namespace kavri_host {
namespace {

// A window of a client of its own that takes WM_DELETE_WINDOW, and can tell when it was asked.
class PoliteWindow {
public:
    PoliteWindow() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
        deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display_, window_, &deleteWindow_, 1);
        // Selected before mapping, because the wait below would block forever if MapNotify had
        // already gone by unselected.
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do XWindowEvent(display_, window_, StructureNotifyMask, &event);
        while (event.type != MapNotify);
    }
    ~PoliteWindow() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return window_ != 0; }
    platform::WindowHandle handle() const { return window_; }

    // Waits up to 10 s for the request to close.
    bool askedToClose() {
        for (int poll = 0; poll < 1000; ++poll) {
            XEvent event;
            // Client messages need no event mask. One that carries another protocol is dropped and
            // the search goes on.
            while (XCheckTypedWindowEvent(display_, window_, ClientMessage, &event))
                if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_) return true;
            usleep(10000);
        }
        return false;
    }
    void destroy() {
        XDestroyWindow(display_, window_);
        // Makes the server process the destruction before returning, so a closer on another
        // connection finds the window gone.
        XSync(display_, False);
    }

private:
    Display* display_;
    ::Window window_ = 0;
    Atom deleteWindow_ = 0;
};

TEST(X11WindowCloserTest, AskTheWindowItselfWithoutAManagerAndTellAGoneWindow) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    PoliteWindow window;
    ASSERT_TRUE(window.ok());
    auto closer = platform::makeX11WindowCloser();
    EXPECT_EQ(closer->close(window.handle()), 0);
    EXPECT_TRUE(window.askedToClose());
    window.destroy();
    EXPECT_EQ(closer->close(window.handle()), platform::WindowCloser::kGone);
}

TEST(X11WindowCloserTest, TheManagerPassesTheRequestOn) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    testing::Openbox openbox;
    ASSERT_TRUE(openbox.ready());
    PoliteWindow window;
    ASSERT_TRUE(window.ok());
    EXPECT_EQ(platform::makeX11WindowCloser()->close(window.handle()), 0);
    EXPECT_TRUE(window.askedToClose());
}

}  // namespace
}  // namespace kavri_host
