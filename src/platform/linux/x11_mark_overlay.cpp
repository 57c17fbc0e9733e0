#include "platform/linux/wake_fd.h"
#include "platform/linux/x11_display.h"
#include "platform/mark_overlay.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kavri_host::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr unsigned kStrokeWidth = 6;
constexpr unsigned kOutlineWidth = 3;
constexpr int kDotBefore = 11;     // the dot spans x − 11 … x + 12
constexpr unsigned kDotSize = 23;
constexpr size_t kPointsPerRequest = 4000;  // stays well inside the core protocol's request size

// The overlay's window and drawing, on the overlay thread only.
class OverlayWindow {
public:
    explicit OverlayWindow(x11::Connection& x) : x_(x), display_(x.display()) {
        XWindowAttributes root{};
        XGetWindowAttributes(display_, x.root(), &root);
        width_ = static_cast<unsigned>(std::max(root.width, 1));
        height_ = static_cast<unsigned>(std::max(root.height, 1));
        const Colormap colormap = DefaultColormap(display_, DefaultScreen(display_));
        XColor red{};
        red.red = 0xffff;
        red.green = red.blue = 40 * 257;
        red.flags = DoRed | DoGreen | DoBlue;
        const unsigned long redPixel = XAllocColor(display_, colormap, &red) != 0 ? red.pixel : 0xff2828;
        white_ = WhitePixel(display_, DefaultScreen(display_));

        // Override-redirect: no window manager frames, moves or focuses it. The window shows its
        // background colour wherever its shape lets it, which paints the strokes and the dot.
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = redPixel;
        attributes.border_pixel = 0;
        attributes.event_mask = ExposureMask;
        window_ = XCreateWindow(display_, x.root(), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                                &attributes);
        XStoreName(display_, window_, "Kavri Host marks");
        // No input region: every click and touch goes to the window beneath.
        XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        mask_ = XCreatePixmap(display_, window_, width_, height_, 1);
        maskGc_ = XCreateGC(display_, mask_, 0, nullptr);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XFlush(display_);
    }
    ~OverlayWindow() {
        XFreeGC(display_, gc_);
        XFreeGC(display_, maskGc_);
        XFreePixmap(display_, mask_);
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    bool shown() const { return mapped_; }

    void show(MarkScene scene) {
        scene_ = std::move(scene);
        if (scene_.empty()) {
            if (mapped_) {
                XUnmapWindow(display_, window_);
                // Nothing to stay above while hidden: no wake-ups for other windows' changes.
                XSelectInput(display_, x_.root(), NoEventMask);
                mapped_ = false;
            }
            XFlush(display_);
            return;
        }
        XSetForeground(display_, maskGc_, 0);
        XFillRectangle(display_, mask_, maskGc_, 0, 0, width_, height_);
        XSetForeground(display_, maskGc_, 1);
        draw(mask_, maskGc_);
        XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
        if (!mapped_) {
            XSelectInput(display_, x_.root(), SubstructureNotifyMask);
            XMapRaised(display_, window_);
            mapped_ = true;
        }
        paint();
        XFlush(display_);
    }

    // Strokes and the dot's inside are the background; only the dot's white outline is drawn.
    void paint() {
        if (!mapped_ || !scene_.dot) return;
        XSetForeground(display_, gc_, white_);
        XSetLineAttributes(display_, gc_, kOutlineWidth, LineSolid, CapRound, JoinRound);
        XDrawArc(display_, window_, gc_, scene_.dot->x - kDotBefore, scene_.dot->y - kDotBefore, kDotSize, kDotSize, 0,
                 360 * 64);
    }

    void handle(const XEvent& event) {
        if (!mapped_) return;
        if (event.type == Expose && event.xexpose.window == window_ && event.xexpose.count == 0) {
            paint();
            XFlush(display_);
        } else if (event.type == MapNotify && event.xmap.window != window_) {
            // A newly mapped window goes on top of the stack: the marks go back above it.
            raise();
        } else if (event.type == ConfigureNotify && event.xconfigure.window != window_ &&
                   event.xconfigure.above == window_) {
            raise();
        }
    }

private:
    void raise() {
        XRaiseWindow(display_, window_);
        XFlush(display_);
    }

    // The marks' shape into the 1-bit mask: strokes 6 pixels wide, the dot with its outline.
    void draw(Drawable target, GC gc) {
        XSetLineAttributes(display_, gc, kStrokeWidth, LineSolid, CapRound, JoinRound);
        std::vector<XPoint> points;
        for (const auto& stroke : scene_.strokes) {
            points.clear();
            for (const auto& point : stroke) points.push_back(xPoint(point));
            // A single point is a line to the pixel on its right, so that it shows as a spot.
            if (points.size() == 1) points.push_back({static_cast<short>(points[0].x + 1), points[0].y});
            for (size_t from = 0; from + 1 < points.size(); from += kPointsPerRequest - 1) {
                const size_t count = std::min(kPointsPerRequest, points.size() - from);
                XDrawLines(display_, target, gc, points.data() + from, static_cast<int>(count), CoordModeOrigin);
            }
        }
        if (scene_.dot) {
            const int left = scene_.dot->x - kDotBefore;
            const int top = scene_.dot->y - kDotBefore;
            XFillArc(display_, target, gc, left, top, kDotSize, kDotSize, 0, 360 * 64);
            XSetLineAttributes(display_, gc, kOutlineWidth, LineSolid, CapRound, JoinRound);
            XDrawArc(display_, target, gc, left, top, kDotSize, kDotSize, 0, 360 * 64);
        }
    }

    // The window starts at the root's origin; X coordinates are 16-bit.
    static XPoint xPoint(const ScreenPoint& point) {
        return {static_cast<short>(std::clamp<int32_t>(point.x, -32768, 32767)),
                static_cast<short>(std::clamp<int32_t>(point.y, -32768, 32767))};
    }

    x11::Connection& x_;
    Display* display_;
    ::Window window_ = 0;
    unsigned width_ = 1;
    unsigned height_ = 1;
    unsigned long white_ = 0xffffff;
    Pixmap mask_ = 0;
    GC maskGc_ = nullptr;
    GC gc_ = nullptr;
    bool mapped_ = false;
    MarkScene scene_;
};

class X11MarkOverlay : public MarkOverlay {
public:
    explicit X11MarkOverlay(Refresh refresh) : refresh_(std::move(refresh)) {
        thread_ = std::thread([this] { run(); });
    }
    ~X11MarkOverlay() override {
        stopping_ = true;
        wake_.signal();
        thread_.join();
    }
    X11MarkOverlay(const X11MarkOverlay&) = delete;
    X11MarkOverlay& operator=(const X11MarkOverlay&) = delete;

    void wake() override { wake_.signal(); }

private:
    void run() {
        pthread_setname_np(pthread_self(), "kavri-marks");
        auto x = x11::Connection::open();
        int shapeEvent = 0;
        int shapeError = 0;
        if (!x || !XShapeQueryExtension(x->display(), &shapeEvent, &shapeError)) {
            // Nowhere to draw: the wakes are still taken, and nothing shows.
            x.reset();
            idle();
            return;
        }
        OverlayWindow window(*x);
        Display* display = x->display();
        auto nextTick = Clock::now() + kTick;
        while (!stopping_) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                window.handle(event);
            }
            int timeout = -1;
            if (window.shown()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
                timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0) continue;
            if (stopping_) break;
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                idle();
                return;
            }
            const bool woken = (fds[1].revents & POLLIN) != 0;
            if (woken) wake_.clear();
            const auto now = Clock::now();
            const bool due = window.shown() && now >= nextTick;
            if (!woken && !due) continue;
            const bool wasShown = window.shown();
            if (auto scene = refresh_(woken)) window.show(std::move(*scene));
            if (due || !wasShown) nextTick = now + kTick;
        }
    }

    // Without a window: still takes the wakes so the marks' state stays current.
    void idle() {
        while (!stopping_) {
            pollfd fd{wake_.fd(), POLLIN, 0};
            if (::poll(&fd, 1, -1) <= 0) continue;
            wake_.clear();
            if (!stopping_) refresh_(true);
        }
    }

    Refresh refresh_;
    WakeFd wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<MarkOverlay> makeX11MarkOverlay(MarkOverlay::Refresh refresh) {
    return std::make_unique<X11MarkOverlay>(std::move(refresh));
}

}  // namespace kavri_host::platform
