#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host::platform {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// One monitor of the desktop; `name` is the output's name, the device name shown to the user.
struct Monitor {
    std::string name;
    Rect rect;
    bool primary = false;
    // Identifies the monitor to the input layer while it exists (on X11 its RandR name atom, or the
    // root window when the server has no RandR monitors); never 0.
    uint64_t id = 0;
};

// A top-level window: on X11 the client window id.
using WindowHandle = uint64_t;

struct WindowInfo {
    WindowHandle handle = 0;
    std::string title;
    Rect rect;  // the client area in desktop coordinates
    int pid = 0;  // 0 when the window does not say
    std::string executable;  // file name of the process's program; empty when unknown
    bool owned = false;      // belongs to another window (a dialog of it)
    bool tool = false;       // a toolbar, palette, dock or other window kept off the taskbar
    bool cloaked = false;    // on another virtual desktop
    bool minimized = false;
};

// The monitors and windows of the user's desktop. One thread uses an instance at a time.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Every monitor; the primary one is marked.
    virtual std::vector<Monitor> monitors() = 0;
    // The application windows, topmost first.
    virtual std::vector<WindowInfo> windows() = 0;
    // Where the window is now, or nothing once it is gone.
    virtual std::optional<Rect> windowRect(WindowHandle window) = 0;
    virtual bool isMinimized(WindowHandle window) = 0;
    // Restores the window if minimised and brings it to the front with the focus; false when it is gone.
    virtual bool activate(WindowHandle window) = 0;
};

// The desktop of the display in $DISPLAY; nullptr when there is none.
std::unique_ptr<Desktop> openDesktop();

}  // namespace kavri_host::platform
