/*
 * Opens its own X connection, maps one window of a solid colour and lets a test resize, repaint or
 * destroy it. The constructor returns only after the window's first Expose event, so the window is
 * on screen by then. The same connection also changes things outside the window: the pointer, the
 * root window's colour and the stacking list a window manager would publish. Those calls end in
 * XSync, so the server has processed the change before the test looks at the screen. Apart from
 * handle(), the methods need a display that opened.
 */
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavri_host::testing {

// A plain coloured top-level window on a connection of its own, for tests that look at the screen.
class X11TestWindow {
public:
    X11TestWindow(int x, int y, int width, int height, uint32_t rgb, const std::string& title = "test window")
        : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        XSetWindowAttributes attributes{};
        // The colour is used directly as a pixel value, which fits a TrueColor visual laid out as
        // 0xRRGGBB.
        attributes.background_pixel = rgb;
        attributes.event_mask = StructureNotifyMask | ExposureMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWEventMask, &attributes);
        XStoreName(display_, window_, title.c_str());
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so
        // the pid is widened first. Passing the address of a four-byte pid_t would make Xlib read
        // past it.
        const long pid = ::getpid();
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(display_, window_);
        waitFor(Expose);
    }
    ~X11TestWindow() {
        if (display_ == nullptr) return;
        // destroy() sets window_ to zero, which keeps the window from being destroyed a second
        // time here.
        if (window_ != 0) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    // Zero when the display could not be opened, and again after destroy().
    uint64_t handle() const { return window_; }

    void resize(int width, int height) {
        XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(display_, False);
    }
    void fill(uint32_t rgb) {
        // A new background alone changes nothing already drawn; the clear that follows repaints
        // the window with it.
        XSetWindowBackground(display_, window_, rgb);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }
    void destroy() {
        XDestroyWindow(display_, window_);
        window_ = 0;
        XSync(display_, False);
    }
    void warpPointer(int rootX, int rootY) {
        // With None as the source window the move is unconditional, and with the root as
        // destination the coordinates are absolute on the screen.
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, rootX, rootY);
        XSync(display_, False);
    }
    // Plays the window manager's part: its stacking list of client windows, bottom to top.
    void setStackingList(const std::vector<uint64_t>& bottomToTop) {
        // Copied into long for the same format 32 rule as the pid; the property's element count is
        // the number of windows, not bytes.
        std::vector<long> ids(bottomToTop.begin(), bottomToTop.end());
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                        static_cast<int>(ids.size()));
        XSync(display_, False);
    }
    // Paints the desktop behind every window.
    void fillRoot(uint32_t rgb) {
        const ::Window root = DefaultRootWindow(display_);
        XSetWindowBackground(display_, root, rgb);
        XClearWindow(display_, root);
        XSync(display_, False);
    }

private:
    void waitFor(int type) {
        XEvent event;
        // Blocks with no time limit. Events of other types that match the mask, such as the
        // MapNotify that mapping causes, are taken off the queue and dropped.
        do XWindowEvent(display_, window_, StructureNotifyMask | ExposureMask, &event);
        while (event.type != type);
    }

    Display* display_;
    ::Window window_ = 0;
};

}  // namespace kavri_host::testing
