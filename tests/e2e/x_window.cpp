// A plain X client for the end-to-end tests: one coloured top-level window that reports, one line
// per event on standard output, what the X server delivered to it (pointer buttons with the window
// and root positions, pointer motion while a button is held, keys with the text an input context
// makes of them, and a window manager's or program's request to close it, which it reports and
// leaves unanswered). Commands on standard input change it while it runs.
//
//   kavri-e2e-xwindow --geometry WxH+X+Y --color RRGGBB [--title TEXT] [--motion] [--stamp]
//   --motion: also report motion without a button ("xwindow: motion x y root RX RY")
//   --stamp: end each event line with " at MS", the wall clock in milliseconds when it was read
//   stdin: "fill RRGGBB" | "raise" | "iconify" | "quit"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include "json_quote.h"
#include "support/line_splitter.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// With no options this gives a 200 by 200 red window titled "e2e window" at the screen's top left
// corner; rgb holds RRGGBB as one number.
struct Arguments {
    int x = 0, y = 0;
    unsigned width = 200, height = 200;
    unsigned long rgb = 0xff0000;
    std::string title = "e2e window";
    bool motion = false;
    bool stamp = false;
};

// Returns false on an unknown name, a missing value or an incomplete geometry. By then `out` may
// be partly filled, so the caller must not use it after a failure.
bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--motion" || name == "--stamp") {
            (name == "--motion" ? out.motion : out.stamp) = true;
            continue;
        }
        // Every option that gets this far takes a value; one in the last place has none, and this
        // check must come before the ++i below.
        if (i + 1 == argc) return false;
        const char* value = argv[++i];
        if (name == "--geometry") {
            // "320x240+10+20" gives width 320, height 240, x 10 and y 20. A negative position
            // keeps its plus sign, as in "+-5".
            if (std::sscanf(value, "%ux%u+%d+%d", &out.width, &out.height, &out.x, &out.y) != 4) return false;
        } else if (name == "--color") {
            out.rgb = std::strtoul(value, nullptr, 16);
        } else if (name == "--title") {
            out.title = value;
        } else {
            return false;
        }
    }
    return true;
}

double wallClockMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Flushes after each line because standard output is block-buffered on a pipe, where a waiting
// reader would otherwise see nothing yet.
void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class ReportingWindow {
public:
    // Title, hints and protocols are set before the window is mapped at the end, so that the
    // window manager finds them when it first handles the window.
    ReportingWindow(Display* display, const Arguments& args) : display_(display), stamp_(args.stamp) {
        XSetWindowAttributes attributes{};
        // The number serves directly as a pixel value, with no colormap lookup, so it means RRGGBB
        // on a TrueColor visual laid out that way.
        attributes.background_pixel = args.rgb;
        // PointerMotionMask delivers motion with or without a button, ButtonMotionMask just while
        // one is held. Close requests need no mask: client messages sent to the window arrive
        // regardless.
        attributes.event_mask = StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask |
                                (args.motion ? PointerMotionMask : ButtonMotionMask) | KeyPressMask | KeyReleaseMask | FocusChangeMask;
        window_ = XCreateWindow(display, DefaultRootWindow(display), args.x, args.y, args.width, args.height, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XStoreName(display, window_, args.title.c_str());
        XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(args.title.data()), static_cast<int>(args.title.size()));
        // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so
        // the pid must be widened before its address is passed.
        const long pid = ::getpid();
        XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        // Ask the window manager for the asked position rather than one of its own choosing.
        XSizeHints hints{};
        hints.flags = USPosition | USSize | PPosition | PSize;
        hints.x = args.x;
        hints.y = args.y;
        hints.width = static_cast<int>(args.width);
        hints.height = static_cast<int>(args.height);
        XSetWMNormalHints(display, window_, &hints);
        XWMHints wm{};
        wm.flags = InputHint;
        wm.input = True;
        XSetWMHints(display, window_, &wm);
        deleteWindow_ = XInternAtom(display, "WM_DELETE_WINDOW", False);
        // Listing this protocol makes the window manager send a ClientMessage on a close request
        // instead of cutting the connection; report() prints it.
        XSetWMProtocols(display, window_, &deleteWindow_, 1);

        // Keeps an external input method out of the key handling. The modifiers must be set before
        // XOpenIM, which reads them.
        XSetLocaleModifiers("@im=none");
        im_ = XOpenIM(display, nullptr, nullptr, nullptr);
        // Without an input method or context ic_ stays null, and report() then names keys by
        // keysym with empty text.
        if (im_ != nullptr)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                            XNFocusWindow, window_, nullptr);
        XMapRaised(display, window_);
    }
    // The context goes before the input method it belongs to, and both before their window. The
    // display must still be open here; main closes it afterwards.
    ~ReportingWindow() {
        if (ic_ != nullptr) XDestroyIC(ic_);
        if (im_ != nullptr) XCloseIM(im_);
        XDestroyWindow(display_, window_);
    }
    ReportingWindow(const ReportingWindow&) = delete;
    ReportingWindow& operator=(const ReportingWindow&) = delete;

    ::Window id() const { return window_; }
    bool ready() const { return ready_; }

    // A window manager that is still starting may drop the map request of a window made meanwhile.
    void mapAgain() {
        XMapRaised(display_, window_);
        XFlush(display_);
    }

    // A new background does not repaint what is already shown, so the window is cleared with it.
    // XSync returns once the server has handled both requests, before main reports the command as
    // done.
    void fill(unsigned long rgb) {
        XSetWindowBackground(display_, window_, rgb);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }
    void raise() {
        XMapRaised(display_, window_);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // This is a request to the window manager. XSync confirms that the server took it, not that
    // the window is already iconified.
    void iconify() {
        XIconifyWindow(display_, window_, DefaultScreen(display_));
        XSync(display_, False);
    }

    // One line about the event, or nothing for events nobody asked about.
    void report(XEvent& event) {
        // Read once on entry, before any formatting or X round trip can delay it.
        const double at = wallClockMs();
        // Hides the free function of the same name, so the event lines below get their stamp here,
        // for example " at 1500.000".
        const auto say = [&](const std::string& text) {
            if (!stamp_) return ::say(text);
            char stamp[48];
            std::snprintf(stamp, sizeof stamp, " at %.3f", at);
            ::say(text + stamp);
        };
        char line[512];
        switch (event.type) {
        case Expose:
            // An exposure may come as several events, with count telling how many still follow.
            // The window is ready at the last one of the first series, and the line is printed
            // just once.
            if (!ready_ && event.xexpose.count == 0) {
                ready_ = true;
                XWindowAttributes attributes{};
                XGetWindowAttributes(display_, window_, &attributes);
                int rootX = 0, rootY = 0;
                ::Window child = 0;
                // A window manager may have put the window inside a frame, which makes its own x
                // and y relative to that frame. Translating its corner to the root gives the
                // screen position: 5,20 inside a frame at 100,100 becomes 105,120.
                XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child);
                std::snprintf(line, sizeof line, "xwindow: ready %lu %dx%d+%d+%d", window_, attributes.width,
                              attributes.height, rootX, rootY);
                say(line);
            }
            return;
        case ButtonPress:
        case ButtonRelease:
            std::snprintf(line, sizeof line, "xwindow: %s %u %d %d root %d %d",
                          event.type == ButtonPress ? "press" : "release", event.xbutton.button, event.xbutton.x,
                          event.xbutton.y, event.xbutton.x_root, event.xbutton.y_root);
            say(line);
            return;
        case MotionNotify:
            // Only the first three buttons make a motion a drag; with wheel buttons alone it is
            // reported as plain motion.
            if (event.xmotion.state & (Button1Mask | Button2Mask | Button3Mask))
                std::snprintf(line, sizeof line, "xwindow: drag %d %d", event.xmotion.x, event.xmotion.y);
            else
                std::snprintf(line, sizeof line, "xwindow: motion %d %d root %d %d", event.xmotion.x, event.xmotion.y,
                              event.xmotion.x_root, event.xmotion.y_root);
            say(line);
            return;
        case KeyPress:
        case KeyRelease: {
            char text[64] = {};
            KeySym keysym = NoSymbol;
            int length = 0;
            // The input context gives text for presses only; Xutf8LookupString is undefined for
            // releases.
            if (event.type == KeyPress && ic_ != nullptr) {
                Status status = 0;
                length = Xutf8LookupString(ic_, &event.xkey, text, sizeof text - 1, &keysym, &status);
                // On other statuses the result is not usable text. With XBufferOverflow the
                // returned length is the size needed, which would reach past `text` when the view
                // is built below.
                if (status != XLookupChars && status != XLookupBoth) length = 0;
                // XLookupChars brings text without a keysym, so the key's own is looked up
                // instead.
                if (status == XLookupChars) keysym = XLookupKeysym(&event.xkey, 0);
            } else {
                // Index 0 ignores Shift: a press of Shift+A may read "A" while its release reads
                // "a".
                keysym = XLookupKeysym(&event.xkey, 0);
            }
            const char* name = XKeysymToString(keysym);
            std::snprintf(line, sizeof line, "xwindow: %s %s state %u text %s",
                          event.type == KeyPress ? "keydown" : "keyup", name != nullptr ? name : "NoSymbol",
                          event.xkey.state, kavri_e2e::jsonQuoted(std::string_view(text, static_cast<std::size_t>(length))).c_str());
            say(line);
            return;
        }
        case FocusIn:
            say("xwindow: focus");
            return;
        case ClientMessage:
            // The first data word names the protocol, so other client messages are passed over.
            if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_) say("xwindow: asked to close");
            return;
        default:
            return;
        }
    }

private:
    Display* display_;
    ::Window window_ = 0;
    Atom deleteWindow_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    // Set at the first complete exposure and not cleared again; until then main keeps repeating
    // the map request.
    bool ready_ = false;
    bool stamp_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: %s --geometry WxH+X+Y --color RRGGBB [--title TEXT] [--motion] [--stamp]\n", argv[0]);
        return 2;
    }
    // Must precede the window's input method setup, since Xlib chooses its text handling by the
    // current locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xwindow: cannot open the display\n");
        return 1;
    }
    int status = 0;
    {
        // Lives in a block of its own so that its destructor runs before XCloseDisplay.
        ReportingWindow window(display, args);
        XFlush(display);
        kavri_host::testing::LineSplitter input;
        for (bool live = true; live;) {
            // Empties Xlib's queue before polling: events already read from the socket would not
            // wake poll. XPending also sends buffered requests.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                // The input method sees each event first; those it consumes must not be reported
                // as keys.
                if (XFilterEvent(&event, None)) continue;
                window.report(event);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            // Wakes every 500 ms to map again while the window is not ready, then waits without
            // limit.
            const int ready = ::poll(fds, 2, window.ready() ? -1 : 500);
            if (ready == 0) window.mapAgain();
            if (ready <= 0) continue;
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                status = 1;
                break;
            }
            // A hang-up is read too, since commands may still be in the pipe; at its end read
            // returns 0 and the loop ends with status 0.
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buffer[256];
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got <= 0) break;
                // One read may hold part of a line or several lines, so the bytes pass through the
                // splitter, which keeps its state between rounds.
                input.feed(buffer, static_cast<std::size_t>(got), [&](const std::string& command) {
                    // The prefix test leaves the colour at offset 5: "fill 00ff00" passes "00ff00"
                    // on.
                    if (command.rfind("fill ", 0) == 0) window.fill(std::strtoul(command.c_str() + 5, nullptr, 16));
                    else if (command == "raise") window.raise();
                    else if (command == "iconify") window.iconify();
                    else if (command == "quit") live = false;
                    // Printed after the command has run, through the unstamped say; "quit" gets
                    // its line too before the loop ends.
                    say("xwindow: did " + command);
                });
            }
        }
    }
    XCloseDisplay(display);
    return status;
}
