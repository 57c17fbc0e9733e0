/*
 * Opens X connections and reads window properties, turning X errors into results a caller can
 * test. The server reports errors asynchronously, so ErrorTrap brackets requests with XSync, and
 * the handler files an error with whichever trap is current on the thread when it arrives. Traps
 * form a per-thread stack through outer_ and must end in reverse order of creation. Both property
 * readers set their own trap, so a window that has vanished gives nullopt.
 */
#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <mutex>

namespace kavri_host::platform::x11 {

namespace {
thread_local ErrorTrap* currentTrap = nullptr;
}  // namespace

// The first error in a trap is kept; later ones leave errorCode_ alone. Xlib ignores the return
// value.
int handleError(Display*, XErrorEvent* error) {
    if (currentTrap != nullptr && currentTrap->errorCode_ == 0) currentTrap->errorCode_ = error->error_code;
    return 0;
}

std::unique_ptr<Connection> Connection::open(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        // XInitThreads must precede other Xlib calls, hence its place before the first
        // XOpenDisplay.
        XInitThreads();
        XSetErrorHandler(handleError);
    });
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return nullptr;
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() { XCloseDisplay(display_); }

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(currentTrap) {
    // Errors of earlier requests belong to whoever made them.
    XSync(display_, False);
    currentTrap = this;
}

ErrorTrap::~ErrorTrap() {
    // Syncs while this trap is still current, so late errors do not land in the outer one.
    XSync(display_, False);
    currentTrap = outer_;
}

bool ErrorTrap::failed() {
    XSync(display_, False);
    return errorCode_ != 0;
}

std::optional<std::vector<unsigned long>> cardinalProperty(Display* display, ::Window window, Atom property,
                                                           Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(display);
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &actualType, &format,
                                          &count, &after, &data);
    // A missing property still returns Success, but with type None and format 0, which the last
    // two tests catch.
    if (status != Success || trap.failed() || actualType != type || format != 32) {
        if (data != nullptr) XFree(data);
        return std::nullopt;
    }
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    std::vector<unsigned long> values(items, items + count);
    XFree(data);
    return values;
}

std::optional<std::string> textProperty(Display* display, ::Window window, Atom property) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(display);
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType,
                                          &actualType, &format, &count, &after, &data);
    if (status != Success || trap.failed() || data == nullptr || format != 8) {
        if (data != nullptr) XFree(data);
        return std::nullopt;
    }
    std::string text;
    if (actualType == XInternAtom(display, "UTF8_STRING", False)) {
        text.assign(reinterpret_cast<const char*>(data), count);
    } else {
        // Latin-1 to UTF-8.
        for (unsigned long i = 0; i < count; ++i) {
            const unsigned char c = data[i];
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else {
                // For example 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
                text.push_back(static_cast<char>(0xC0 | (c >> 6)));
                text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
    }
    XFree(data);
    return text;
}

}  // namespace kavri_host::platform::x11
