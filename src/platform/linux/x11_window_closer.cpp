/*
 * Sends one X11 window a request to close and reports how the sending went. A call checks that the
 * window exists, fills one client message for either the root window or the window itself, and
 * sends it under an error trap. A result of 0 means only that the request went out: the program
 * may still keep its window open.
 */
#include "platform/linux/x11_display.h"
#include "platform/pc_actions.h"

#include <X11/Xatom.h>

#include <algorithm>

namespace kavri_host::platform {
namespace {

// X's BadWindow and BadMatch: the codes a closing request can fail with.
constexpr int kBadMatch = 8;
constexpr int kNoDisplay = 1;

// A property that cannot be read counts as not holding the atom, so close falls through to its
// next choice.
bool listHolds(Display* display, ::Window window, Atom property, Atom type, Atom wanted) {
    const auto items = x11::cardinalProperty(display, window, property, type);
    return items && std::find(items->begin(), items->end(), wanted) != items->end();
}

class X11WindowCloser : public WindowCloser {
public:
    int close(WindowHandle handle) override {
        auto x = x11::Connection::open();
        if (!x) return kNoDisplay;
        Display* display = x->display();
        const auto window = static_cast<::Window>(handle);
        {
            x11::ErrorTrap trap(display);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) == 0 || trap.failed()) return kGone;
        }
        const Atom netClose = x->atom("_NET_CLOSE_WINDOW");
        const Atom protocols = x->atom("WM_PROTOCOLS");
        const Atom deleteWindow = x->atom("WM_DELETE_WINDOW");
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.format = 32;
        long mask = NoEventMask;
        ::Window to = window;
        event.xclient.window = window;
        if (listHolds(display, x->root(), x->atom("_NET_SUPPORTED"), XA_ATOM, netClose)) {
            // The manager closes it as its own close button would; 2: asked for by the user.
            event.xclient.message_type = netClose;
            event.xclient.data.l[0] = CurrentTime;
            event.xclient.data.l[1] = 2;
            to = x->root();
            // A window manager selects these events on the root window, so this mask is what
            // brings the message to it.
            mask = SubstructureRedirectMask | SubstructureNotifyMask;
        } else if (listHolds(display, window, protocols, XA_ATOM, deleteWindow)) {
            // The mask stays NoEventMask on this path, which makes the server deliver to the
            // client that created the window.
            event.xclient.message_type = protocols;
            event.xclient.data.l[0] = static_cast<long>(deleteWindow);
            event.xclient.data.l[1] = CurrentTime;
        } else {
            // A window that takes no polite request; killing its client is not ours to do.
            return kBadMatch;
        }
        x11::ErrorTrap trap(display);
        XSendEvent(display, to, False, mask, &event);
        // The window can vanish after the first check, so BadWindow here also becomes kGone.
        if (trap.failed()) return trap.errorCode() == BadWindow ? kGone : trap.errorCode();
        return 0;
    }
};

}  // namespace

std::unique_ptr<WindowCloser> makeX11WindowCloser() { return std::make_unique<X11WindowCloser>(); }

}  // namespace kavri_host::platform
