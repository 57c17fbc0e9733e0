#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace kavri_host::platform::x11 {

// One connection to the X server, used by one thread at a time (Xlib connections are not shared).
// Opening it also installs the process's X error handler, which never ends the process: errors
// of calls made inside an ErrorTrap are recorded there, others are ignored.
class Connection {
public:
    // nullptr when the display (nullptr: $DISPLAY) cannot be opened.
    static std::unique_ptr<Connection> open(const char* name = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    ::Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

private:
    explicit Connection(Display* display) : display_(display) {}
    Display* display_;
};

// Records the X errors caused on this thread by requests made while the trap exists.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request made so far; true when one of them failed.
    bool failed();
    int errorCode() const { return errorCode_; }

private:
    friend int handleError(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* outer_;
    int errorCode_ = 0;
};

// A window property as 32-bit items (X returns them in longs), or nothing when it is missing.
std::optional<std::vector<unsigned long>> cardinalProperty(Display* display, ::Window window, Atom property,
                                                           Atom type);
// A text property (UTF8_STRING or Latin-1 STRING) as UTF-8, or nothing.
std::optional<std::string> textProperty(Display* display, ::Window window, Atom property);

// The RandR monitors of the screen, or the whole screen as one monitor named "screen" when the
// server defines none.
std::vector<Monitor> monitors(Connection& x);

}  // namespace kavri_host::platform::x11
