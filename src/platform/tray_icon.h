#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavri_host::platform {

// What the user does with the icon in the notification area. Delivered in the main context.
struct TrayIconEvents {
    std::function<void(int x, int y)> activate;  // a left click, at the pointer on the screen
    std::function<void()> open;                  // menu: "Open Kavri Host"
    std::function<void()> toggleSharing;         // menu: "Start sharing" / "Stop sharing"
    std::function<void()> quit;                  // menu: "Quit"
    // No notification area took the icon (called once); the reason for the log.
    std::function<void(const std::string&)> unavailable;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // `state` 0..3: idle, sharing, viewed, controlled.
    virtual void update(int state, const std::string& tooltip, bool sharing) = 0;
};

// The icon in the session's notification area; it comes back by itself when the area restarts.
std::unique_ptr<TrayIcon> makeTrayIcon(TrayIconEvents events);

// The icon of a state as `size` × `size` pixels, 0xAARRGGBB, not premultiplied, rows top first.
std::vector<uint32_t> trayIconPixels(int state, int size);

}  // namespace kavri_host::platform
