#pragma once

#include <X11/Xlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// openbox managing the display in $DISPLAY, with two virtual desktops and no key or frame bindings
// (the stock configuration swallows injected clicks and runs programs on key combinations).
class Openbox {
public:
    Openbox() {
        std::ofstream(dir_ / "rc.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>2</number><firstdesk>1</firstdesk></desktops>
  <focus><focusNew>yes</focusNew></focus>
  <placement><policy>Smart</policy></placement>
  <keyboard></keyboard>
  <mouse><context name="Client"><mousebind button="Left" action="Press"><action name="Focus"/></mousebind></context></mouse>
</openbox_config>
)";
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/openbox", "--config-file", dir_ / "rc.xml", "--sm-disable"},
            std::vector<std::string>{}, dir_ / "openbox.log");
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        // The manager announces itself on the root before it handles requests, and a window mapped in
        // between is never managed: so a probe window is mapped until the manager takes it in.
        const ::Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 8, 8, 0, 0, 0);
        XSelectInput(display_, probe, StructureNotifyMask);
        for (int attempt = 0; attempt < 40 && !ready_; ++attempt) {
            XMapWindow(display_, probe);
            XSync(display_, False);
            ready_ = eventually(
                [&] {
                    XEvent event;
                    return XCheckTypedWindowEvent(display_, probe, ReparentNotify, &event) == True;
                },
                std::chrono::milliseconds(250));
            XUnmapWindow(display_, probe);
        }
        XDestroyWindow(display_, probe);
        XSync(display_, False);
    }
    ~Openbox() {
        process_.reset();
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

    bool ready() const { return ready_; }

    // Asks the manager to show another virtual desktop, as a pager would.
    void switchToDesktop(long desktop) {
        const ::Window root = DefaultRootWindow(display_);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = desktop;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display_, False);
    }
    // Minimises the window, as its title bar button would.
    void iconify(::Window window) {
        XIconifyWindow(display_, window, DefaultScreen(display_));
        XSync(display_, False);
    }
    bool viewable(::Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    Display* display_ = nullptr;
    bool ready_ = false;
};

}  // namespace kavri_host::testing
