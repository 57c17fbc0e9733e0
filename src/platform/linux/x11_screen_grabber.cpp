#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/linux/wake_fd.h"
#include "platform/linux/x11_display.h"
#include "platform/screen_grabber.h"

namespace kavri_host::platform {

namespace {

// One shared-memory image, reused for every grab that fits in it.
class ShmImage {
public:
    static std::unique_ptr<ShmImage> create(Display* display, Visual* visual, int depth, int width, int height) {
        auto image = std::unique_ptr<ShmImage>(new ShmImage(display));
        image->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                        &image->segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image->image_ == nullptr || image->image_->bits_per_pixel != 32) return nullptr;
        const size_t size = static_cast<size_t>(image->image_->bytes_per_line) * height;
        image->segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (image->segment_.shmid < 0) return nullptr;
        void* memory = shmat(image->segment_.shmid, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(image->segment_.shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        image->segment_.shmaddr = image->image_->data = static_cast<char*>(memory);
        image->segment_.readOnly = False;
        x11::ErrorTrap trap(display);
        XShmAttach(display, &image->segment_);
        const bool attached = !trap.failed();
        // Marked for removal now, so that it goes away with the last user even if the process dies.
        shmctl(image->segment_.shmid, IPC_RMID, nullptr);
        if (!attached) return nullptr;
        image->attached_ = true;
        image->capacity_ = {width, height};
        return image;
    }

    ~ShmImage() {
        if (attached_) XShmDetach(display_, &segment_);
        if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
        if (image_ != nullptr) {
            image_->data = nullptr;  // the shared memory is not Xlib's to free
            XDestroyImage(image_);
        }
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    bool fits(int width, int height) const { return width <= capacity_.width && height <= capacity_.height; }

    // The top-left width x height of the drawable from (x, y); the server writes it with rows of
    // 4 x width bytes.
    std::optional<GrabbedPicture> grab(Drawable drawable, int x, int y, int width, int height) {
        image_->width = width;
        image_->height = height;
        image_->bytes_per_line = 4 * width;
        x11::ErrorTrap trap(display_);
        if (!XShmGetImage(display_, drawable, image_, x, y, AllPlanes) || trap.failed()) return std::nullopt;
        return GrabbedPicture{reinterpret_cast<const uint8_t*>(image_->data), 4 * width, width, height};
    }

private:
    explicit ShmImage(Display* display) : display_(display) { segment_.shmaddr = nullptr; }

    Display* display_;
    XShmSegmentInfo segment_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
    PictureSize capacity_;
};

// The pointer's image (fetched again only when the server says it changed) drawn over pictures.
class CursorPainter {
public:
    explicit CursorPainter(Display* display) : display_(display) {
        int errorBase = 0;
        available_ = XFixesQueryExtension(display, &eventBase_, &errorBase);
        if (available_) XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
    }

    // True for the server's note that the pointer's image changed; the image is fetched again.
    bool handle(const XEvent& event) {
        if (!available_ || event.type != eventBase_ + XFixesCursorNotify) return false;
        stale_ = true;
        return true;
    }

    // Draws the pointer into the picture; (x, y) is the pointer's hot spot relative to it.
    void paint(const GrabbedPicture& picture, int x, int y) {
        if (!available_) return;
        refresh();
        uint8_t* pixels = const_cast<uint8_t*>(picture.pixels);
        const int left = x - hotX_, top = y - hotY_;
        for (int cy = std::max(0, -top); cy < height_ && top + cy < picture.height; ++cy) {
            uint8_t* row = pixels + static_cast<size_t>(top + cy) * picture.rowPitch;
            for (int cx = std::max(0, -left); cx < width_ && left + cx < picture.width; ++cx) {
                const uint32_t argb = image_[static_cast<size_t>(cy) * width_ + cx];
                const uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                uint8_t* p = row + 4 * (left + cx);
                // Premultiplied colour over the picture.
                for (int c = 0; c < 3; ++c) {
                    const uint32_t source = (argb >> (8 * c)) & 0xff;
                    p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, source + (p[c] * (255 - alpha) + 127) / 255));
                }
            }
        }
    }

private:
    void refresh() {
        if (!stale_) return;
        stale_ = false;
        XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
        if (cursor == nullptr) {
            width_ = height_ = 0;
            return;
        }
        width_ = cursor->width;
        height_ = cursor->height;
        hotX_ = cursor->xhot;
        hotY_ = cursor->yhot;
        image_.resize(static_cast<size_t>(width_) * height_);
        // Xlib hands the 32-bit pixels over in longs.
        for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint32_t>(cursor->pixels[i]);
        XFree(cursor);
    }

    Display* display_;
    bool available_ = false;
    int eventBase_ = 0;
    bool stale_ = true;
    int width_ = 0, height_ = 0, hotX_ = 0, hotY_ = 0;
    std::vector<uint32_t> image_;
};

// What monitor and window grabbers share: the image, reallocated only when a grab outgrows it; the
// pointer; and the server's damage reports, so that a still source is not grabbed again.
class X11Grabber : public ScreenGrabber {
public:
    ~X11Grabber() override {
        if (damage_ != 0) {
            x11::ErrorTrap trap(x_->display());
            XDamageDestroy(x_->display(), damage_);
        }
    }

    bool changed() override {
        drainEvents();
        // The pointer's position costs a round trip to the server: asked only after it reported a
        // move, and now and then for a pointer warped without one.
        const auto now = std::chrono::steady_clock::now();
        if (pointerMoved_ || !pointerReported_ || now - lastPointerLook_ >= kPointerLook) {
            pointerMoved_ = false;
            lastPointerLook_ = now;
            if (pointerPosition() != pointer_) dirty_ = true;
        }
        return dirty_ || damage_ == 0;
    }

    bool reportsEveryChange() const override { return damage_ != 0 && pointerReported_ && reportsLayout_; }

    // Sleeps on the connection itself, so that a damage note wakes the capture the moment it
    // arrives instead of at the next turn of a fixed poll.
    void waitForChange(std::chrono::milliseconds timeout) override {
        // Also sends the damage subtraction of the last grab, and empties Xlib's queue so that
        // nothing already read from the socket is left waiting behind the poll. Any note (a layout
        // change too) is news for the capture to look at.
        if (drainEvents() || dirty_) return;
        pollfd fds[2] = {{ConnectionNumber(x_->display()), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
        const int waited = ::poll(fds, 2, static_cast<int>(milliseconds));
        if (waited > 0 && (fds[1].revents & POLLIN) != 0) wake_.clear();
    }

    void interruptWait() override { wake_.signal(); }

protected:
    // Reads the server's notes that arrived so far; damage and pointer changes mark the source as
    // changed, anything else goes to onEvent. True when there was any.
    bool drainEvents() {
        Display* d = x_->display();
        bool any = false;
        for (; XPending(d) > 0; any = true) {
            XEvent event;
            XNextEvent(d, &event);
            if (cursor_.handle(event) || event.type == damageEventBase_ + XDamageNotify) dirty_ = true;
            else if (event.type == GenericEvent && event.xcookie.extension == inputOpcode_) pointerMoved_ = true;
            else onEvent(event);
        }
        return any;
    }
    virtual void onEvent(const XEvent&) {}
    void markChanged() { dirty_ = true; }
    // For a source whose every other change the server reports too.
    void reportLayoutChanges() { reportsLayout_ = true; }

    // Asks the server to report each move of any pointer (raw motion, on the root window: the
    // moves of our own XTest device too), so that a still screen needs no polling for it.
    void followPointerMoves() {
        Display* d = x_->display();
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &inputOpcode_, &event, &error)) return;
        int major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) != Success) return;
        unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        x11::ErrorTrap trap(d);
        XISelectEvents(d, x_->root(), &mask, 1);
        pointerReported_ = !trap.failed();
    }
    void movePointerOrigin(int x, int y) {
        pointerOffsetX_ = x;
        pointerOffsetY_ = y;
    }

    X11Grabber(std::unique_ptr<x11::Connection> x, Visual* visual, int depth)
        : x_(std::move(x)), visual_(visual), depth_(depth), cursor_(x_->display()) {}

    // Damage of the drawable (and what lies in it) marks the source as changed.
    void trackDamage(Drawable drawable, ::Window pointerWindow, int pointerOffsetX, int pointerOffsetY) {
        pointerWindow_ = pointerWindow;
        pointerOffsetX_ = pointerOffsetX;
        pointerOffsetY_ = pointerOffsetY;
        Display* d = x_->display();
        int errorBase = 0;
        if (!XDamageQueryExtension(d, &damageEventBase_, &errorBase)) return;
        x11::ErrorTrap trap(d);
        const Damage damage = XDamageCreate(d, drawable, XDamageReportNonEmpty);
        if (!trap.failed()) damage_ = damage;
    }

    std::optional<GrabbedPicture> grabFrom(Drawable drawable, int x, int y, int width, int height) {
        if (width <= 0 || height <= 0) return std::nullopt;
        if (!image_ || !image_->fits(width, height)) {
            image_.reset();
            image_ = ShmImage::create(x_->display(), visual_, depth_, width, height);
            if (!image_) return std::nullopt;
        }
        // Changes from here on are reported again and show in the next picture.
        if (damage_ != 0) XDamageSubtract(x_->display(), damage_, None, None);
        dirty_ = false;
        auto picture = image_->grab(drawable, x, y, width, height);
        if (!picture) return std::nullopt;
        pointer_ = pointerPosition();
        if (pointer_) cursor_.paint(*picture, pointer_->first, pointer_->second);
        return picture;
    }

    std::unique_ptr<x11::Connection> x_;

private:
    // Where the pointer's hot spot is relative to the picture, if it is on this screen.
    std::optional<std::pair<int, int>> pointerPosition() {
        ::Window rootReturn = 0, childReturn = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        x11::ErrorTrap trap(x_->display());
        if (!XQueryPointer(x_->display(), pointerWindow_, &rootReturn, &childReturn, &rootX, &rootY, &windowX,
                           &windowY, &mask) ||
            trap.failed())
            return std::nullopt;
        return std::pair{windowX - pointerOffsetX_, windowY - pointerOffsetY_};
    }

    Visual* visual_;
    int depth_;
    CursorPainter cursor_;
    std::unique_ptr<ShmImage> image_;
    ::Window pointerWindow_ = 0;
    int pointerOffsetX_ = 0;
    int pointerOffsetY_ = 0;
    std::optional<std::pair<int, int>> pointer_;
    Damage damage_ = 0;
    int damageEventBase_ = 0;
    bool dirty_ = true;
    static constexpr std::chrono::seconds kPointerLook{1};
    int inputOpcode_ = -1;
    bool pointerReported_ = false;
    bool reportsLayout_ = false;
    bool pointerMoved_ = true;
    std::chrono::steady_clock::time_point lastPointerLook_{};
    WakeFd wake_;
};

// One RandR monitor, found again by its name whenever the screen's layout changes: a monitor that
// moved or changed size is followed, one that is gone ends the source.
class MonitorGrabber final : public X11Grabber {
public:
    static std::unique_ptr<ScreenGrabber> create(std::unique_ptr<x11::Connection> x, const Monitor& monitor) {
        Display* d = x->display();
        const int screen = DefaultScreen(d);
        const auto rect = visiblePart(*x, monitor.rect);
        if (!rect) return nullptr;
        Visual* visual = DefaultVisual(d, screen);
        const int depth = DefaultDepth(d, screen);
        return std::unique_ptr<ScreenGrabber>(new MonitorGrabber(std::move(x), visual, depth, monitor.name, *rect));
    }

    std::optional<PictureSize> sourceSize() override {
        drainEvents();
        if (layoutChanged_) findAgain();
        if (!rect_) return std::nullopt;
        return PictureSize{rect_->width, rect_->height};
    }

    std::optional<GrabbedPicture> grab(int width, int height) override {
        if (!rect_) return std::nullopt;
        auto picture =
            grabFrom(x_->root(), rect_->x, rect_->y, std::min(width, rect_->width), std::min(height, rect_->height));
        // A grab outside the screen means the layout changed before its note arrived.
        if (!picture) layoutChanged_ = true;
        return picture;
    }

private:
    MonitorGrabber(std::unique_ptr<x11::Connection> x, Visual* visual, int depth, std::string name, Rect rect)
        : X11Grabber(std::move(x), visual, depth), name_(std::move(name)), rect_(rect) {
        Display* d = x_->display();
        trackDamage(x_->root(), x_->root(), rect.x, rect.y);
        followPointerMoves();
        reportLayoutChanges();
        // Screen size changes come as ConfigureNotify of the root, monitor changes as RandR notes.
        XSelectInput(d, x_->root(), StructureNotifyMask);
        int errorBase = 0;
        if (XRRQueryExtension(d, &randrEventBase_, &errorBase))
            XRRSelectInput(d, x_->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }

    void onEvent(const XEvent& event) override {
        const bool randr = randrEventBase_ != 0 &&
                           (event.type == randrEventBase_ + RRScreenChangeNotify || event.type == randrEventBase_ + RRNotify);
        if (!randr && !(event.type == ConfigureNotify && event.xconfigure.window == x_->root())) return;
        XEvent copy = event;
        XRRUpdateConfiguration(&copy);
        layoutChanged_ = true;
    }

    // Only the part of the monitor that lies on the screen can be read.
    static std::optional<Rect> visiblePart(x11::Connection& x, const Rect& monitor) {
        ::Window root = 0;
        int originX = 0, originY = 0;
        unsigned int screenWidth = 0, screenHeight = 0, border = 0, depth = 0;
        if (!XGetGeometry(x.display(), x.root(), &root, &originX, &originY, &screenWidth, &screenHeight, &border, &depth))
            return std::nullopt;
        Rect rect;
        rect.x = std::max(0, monitor.x);
        rect.y = std::max(0, monitor.y);
        rect.width = std::min(monitor.x + monitor.width, static_cast<int>(screenWidth)) - rect.x;
        rect.height = std::min(monitor.y + monitor.height, static_cast<int>(screenHeight)) - rect.y;
        if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
        return rect;
    }

    void findAgain() {
        layoutChanged_ = false;
        std::optional<Rect> found;
        for (const Monitor& monitor : x11::monitors(*x_))
            if (monitor.name == name_) found = visiblePart(*x_, monitor.rect);
        if (found == rect_) return;
        rect_ = found;
        if (!rect_) return;
        movePointerOrigin(rect_->x, rect_->y);
        markChanged();
    }

    const std::string name_;
    std::optional<Rect> rect_;  // nothing once the monitor is gone
    int randrEventBase_ = 0;
    bool layoutChanged_ = false;
};

// A window's own content: with XComposite the server keeps the whole window in an off-screen pixmap
// (so windows above it do not show in its picture); without, the visible part of the window.
class WindowGrabber final : public X11Grabber {
public:
    static std::unique_ptr<ScreenGrabber> create(std::unique_ptr<x11::Connection> x, WindowHandle handle) {
        Display* d = x->display();
        const auto window = static_cast<::Window>(handle);
        XWindowAttributes attributes;
        {
            x11::ErrorTrap trap(d);
            if (!XGetWindowAttributes(d, window, &attributes) || trap.failed()) return nullptr;
        }
        if (attributes.depth != 24 && attributes.depth != 32) return nullptr;
        auto grabber = std::unique_ptr<WindowGrabber>(
            new WindowGrabber(std::move(x), attributes.visual, attributes.depth, window));
        grabber->redirect();
        grabber->trackDamage(window, window, 0, 0);
        return grabber;
    }

    ~WindowGrabber() override {
        Display* d = x_->display();
        x11::ErrorTrap trap(d);
        if (redirected_) XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
    }

    std::optional<PictureSize> sourceSize() override {
        drainEvents();
        Display* d = x_->display();
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, window_, &attributes) || trap.failed()) return std::nullopt;
        size_ = {attributes.width, attributes.height};
        border_ = attributes.border_width;
        viewable_ = attributes.map_state == IsViewable;
        return size_;
    }

    std::optional<GrabbedPicture> grab(int width, int height) override {
        if (!viewable_) return std::nullopt;
        if (!redirected_) return grabFrom(window_, 0, 0, width, height);
        // The server gives the window new storage each time it becomes viewable again (restored,
        // back from another desktop, its frame remapped), and a pixmap named earlier keeps showing
        // the old one: so the pixmap is named for this grab only. Naming costs no round trip.
        // A failed naming (the window went away meanwhile) only makes this grab fail: errors outside a
        // trap are ignored.
        Display* d = x_->display();
        const Pixmap pixmap = XCompositeNameWindowPixmap(d, window_);
        auto picture = grabFrom(pixmap, border_, border_, std::min(width, size_.width), std::min(height, size_.height));
        XFreePixmap(d, pixmap);
        return picture;
    }

private:
    WindowGrabber(std::unique_ptr<x11::Connection> x, Visual* visual, int depth, ::Window window)
        : X11Grabber(std::move(x), visual, depth), window_(window) {}

    void redirect() {
        Display* d = x_->display();
        int eventBase = 0, errorBase = 0;
        if (!XCompositeQueryExtension(d, &eventBase, &errorBase)) return;
        x11::ErrorTrap trap(d);
        XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
        redirected_ = !trap.failed();
    }

    ::Window window_;
    bool redirected_ = false;
    bool viewable_ = false;
    int border_ = 0;
    PictureSize size_;
};

class X11GrabberFactory final : public ScreenGrabberFactory {
public:
    std::unique_ptr<ScreenGrabber> forMonitor(const Monitor& monitor) override {
        auto x = connect();
        return x ? MonitorGrabber::create(std::move(x), monitor) : nullptr;
    }
    std::unique_ptr<ScreenGrabber> forWindow(WindowHandle window) override {
        auto x = connect();
        return x ? WindowGrabber::create(std::move(x), window) : nullptr;
    }

private:
    // Each grabber has its own connection: it lives on the capturing thread.
    static std::unique_ptr<x11::Connection> connect() {
        auto x = x11::Connection::open();
        if (!x || !XShmQueryExtension(x->display())) return nullptr;
        return x;
    }
};

}  // namespace

std::shared_ptr<ScreenGrabberFactory> makeScreenGrabberFactory() { return std::make_shared<X11GrabberFactory>(); }

}  // namespace kavri_host::platform
