/*
 * Lists monitors and top-level windows, and brings a window to the front, over one X11 connection.
 * Window handles are plain X window ids, so a window can vanish between two calls; windowRect(),
 * isMinimized() and activate() meet this with error traps and empty or false results. windows()
 * takes the ids from clientWindows(), drops those without a rectangle and fills in the rest
 * through the property helpers. Facts the window manager publishes come first, and what the server
 * itself knows is the fallback. openDesktop() opens the connection that the object then owns.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <limits.h>
#include <unistd.h>

#include "platform/desktop.h"
#include "platform/linux/x11_display.h"

namespace kavri_host::platform {

namespace {

class X11Desktop final : public Desktop {
public:
    explicit X11Desktop(std::unique_ptr<x11::Connection> connection) : x_(std::move(connection)) {}

    std::vector<Monitor> monitors() override { return x11::monitors(*x_); }

    std::vector<WindowInfo> windows() override {
        Display* d = x_->display();
        std::vector<WindowInfo> result;
        for (::Window w : clientWindows()) {
            auto rect = windowRect(w);
            if (!rect) continue;
            WindowInfo info;
            info.handle = w;
            info.rect = *rect;
            info.title = x11::textProperty(d, w, x_->atom("_NET_WM_NAME")).value_or("");
            // An absent and an empty title look the same here, so both fall back to the older
            // property.
            if (info.title.empty()) info.title = x11::textProperty(d, w, XA_WM_NAME).value_or("");
            if (auto pid = x11::cardinalProperty(d, w, x_->atom("_NET_WM_PID"), XA_CARDINAL); pid && !pid->empty())
                info.pid = static_cast<int>((*pid)[0]);
            info.executable = executableOf(info.pid);
            ::Window owner = 0;
            info.owned = XGetTransientForHint(d, w, &owner) && owner != 0;
            info.tool = isToolWindow(w);
            info.cloaked = onOtherDesktop(w);
            info.minimized = isMinimized(w);
            result.push_back(std::move(info));
        }
        return result;
    }

    std::optional<Rect> windowRect(WindowHandle window) override {
        Display* d = x_->display();
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, static_cast<::Window>(window), &attributes) || trap.failed()) return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        // The x and y in the attributes are relative to the parent, which may be a window
        // manager's frame, so the window's own origin (0, 0) is translated to root coordinates
        // instead.
        XTranslateCoordinates(d, static_cast<::Window>(window), x_->root(), 0, 0, &x, &y, &child);
        if (trap.failed()) return std::nullopt;
        return Rect{x, y, attributes.width, attributes.height};
    }

    bool isMinimized(WindowHandle window) override {
        Display* d = x_->display();
        x11::ErrorTrap trap(d);
        const Atom wmState = x_->atom("WM_STATE");
        // This property decides alone when present: a first value of 3 (IconicState) gives true, 1
        // (NormalState) gives false, and the checks below are not reached.
        if (const auto state = x11::cardinalProperty(d, window, wmState, wmState); state && !state->empty())
            return state->front() == IconicState;
        if (hasState(window, "_NET_WM_STATE_HIDDEN")) return true;
        // Without a window manager, minimising is unmapping.
        XWindowAttributes attributes{};
        return XGetWindowAttributes(d, window, &attributes) && !trap.failed() && attributes.map_state != IsViewable;
    }

    bool activate(WindowHandle window) override {
        Display* d = x_->display();
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, window, &attributes) || trap.failed()) return false;
        // Only the presence of the property is tested, not the window it names.
        if (x11::cardinalProperty(d, x_->root(), x_->atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW)) {
            // The window manager restores, raises and focuses on request (source 2: a pager-like tool).
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = x_->atom("_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            // The window manager listens on the root with these masks, so the event goes there and
            // xclient.window names the target.
            XSendEvent(d, x_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XFlush(d);
            // True means the request left without a reported error, not that the window has the
            // focus already.
            return !trap.failed();
        }
        // The sleeps below add up to 50 * 2 = 100 ms at most, and the wait ends early once the
        // window is viewable or can no longer be queried.
        XMapRaised(d, window);
        XSync(d, False);
        // Focus only once the server shows it; before that the request would be refused.
        for (int i = 0; i < 50 && XGetWindowAttributes(d, window, &attributes) && attributes.map_state != IsViewable; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Tried even when the wait ran out; on a window still not viewable the server answers with
        // BadMatch.
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        return !trap.failed();
    }

private:
    bool hasState(::Window window, const char* name) {
        const Atom wanted = x_->atom(name);
        if (const auto states = x11::cardinalProperty(x_->display(), window, x_->atom("_NET_WM_STATE"), XA_ATOM))
            for (const unsigned long atom : *states)
                if (atom == wanted) return true;
        return false;
    }

    bool isToolWindow(::Window window) {
        if (hasState(window, "_NET_WM_STATE_SKIP_TASKBAR")) return true;
        const auto types = x11::cardinalProperty(x_->display(), window, x_->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (!types || types->empty()) return false;
        // The first type the client names is the one it means; normal windows and dialogs are listed.
        const unsigned long type = types->front();
        // For example, a first type of _NET_WM_WINDOW_TYPE_UTILITY gives true, while a list that
        // starts with the dialog type gives false whatever follows.
        return type != x_->atom("_NET_WM_WINDOW_TYPE_NORMAL") && type != x_->atom("_NET_WM_WINDOW_TYPE_DIALOG");
    }

    bool onOtherDesktop(::Window window) {
        Display* d = x_->display();
        const auto current = x11::cardinalProperty(d, x_->root(), x_->atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
        const auto own = x11::cardinalProperty(d, window, x_->atom("_NET_WM_DESKTOP"), XA_CARDINAL);
        if (!current || current->empty() || !own || own->empty()) return false;
        // 0xFFFFFFFF means shown on all desktops. With current desktop 1, an own value of 2 gives
        // true, while 1 or 0xFFFFFFFF gives false.
        return own->front() != 0xFFFFFFFFul && own->front() != current->front();
    }

    static std::string executableOf(int pid) {
        if (pid <= 0) return {};
        char path[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        if (length <= 0) return {};
        const std::string full(path, static_cast<size_t>(length));
        // For "/usr/bin/app" the last slash is at 8 and the name starts at 9; without a slash,
        // npos + 1 wraps to 0 and keeps the whole string.
        return full.substr(full.rfind('/') + 1);
    }

    // Topmost first: the window manager's stacking list, or without one the mapped children of the
    // root that are not override-redirect (menus, tooltips).
    std::vector<::Window> clientWindows() {
        Display* d = x_->display();
        // The property lists the bottom window first, so it is copied in reverse: {5, 9, 7}
        // becomes {7, 9, 5}.
        if (auto stacking = x11::cardinalProperty(d, x_->root(), x_->atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
            std::vector<::Window> list(stacking->rbegin(), stacking->rend());
            return list;
        }
        std::vector<::Window> list;
        ::Window rootReturn = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        x11::ErrorTrap trap(d);
        if (!XQueryTree(d, x_->root(), &rootReturn, &parent, &children, &count)) return list;
        // XQueryTree also returns the bottom window first. With count 3 this visits 2, 1, 0; with
        // count 0 the test fails before the body, so the unsigned index is never used after
        // wrapping.
        for (unsigned int i = count; i-- > 0;) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
                !attributes.override_redirect && attributes.c_class == InputOutput)
                list.push_back(children[i]);
        }
        if (children != nullptr) XFree(children);
        return list;
    }

    std::unique_ptr<x11::Connection> x_;
};

}  // namespace

namespace x11 {

std::vector<Monitor> monitors(Connection& x) {
    Display* d = x.display();
    std::vector<Monitor> result;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(d, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(d, x.root(), True, &count);
        for (int i = 0; infos != nullptr && i < count; ++i) {
            Monitor m;
            if (char* name = XGetAtomName(d, infos[i].name)) {
                m.name = name;
                XFree(name);
            }
            m.rect = {infos[i].x, infos[i].y, infos[i].width, infos[i].height};
            m.primary = infos[i].primary != 0;
            m.id = infos[i].name;
            result.push_back(std::move(m));
        }
        if (infos != nullptr) XRRFreeMonitors(infos);
    }
    // Also reached when the extension is there but reports no monitors, so the result holds at
    // least one entry.
    if (result.empty()) {
        // Without RandR monitors the whole screen is the one monitor.
        const int screen = DefaultScreen(d);
        // The id here is the root window, while RandR monitors use their name atom.
        result.push_back({"screen", {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)}, true, x.root()});
    }
    return result;
}

}  // namespace x11

std::unique_ptr<Desktop> openDesktop() {
    auto connection = x11::Connection::open();
    if (!connection) return nullptr;
    return std::make_unique<X11Desktop>(std::move(connection));
}

}  // namespace kavri_host::platform
