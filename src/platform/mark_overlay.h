#pragma once

#include "platform/input.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavri_host::platform {

// What the screen-marks overlay shows, in screen pixels.
struct MarkScene {
    std::vector<std::vector<ScreenPoint>> strokes;
    std::optional<ScreenPoint> dot;
    bool empty() const { return strokes.empty() && !dot; }
};

// A window above all others that shows marks and lets every click through to what lies beneath.
// It lives on a thread of its own, which calls `refresh(woken)` after each wake() and about every
// 250 ms while something is shown; refresh gives the scene to show, or nothing when it is unchanged.
class MarkOverlay {
public:
    using Refresh = std::function<std::optional<MarkScene>(bool woken)>;
    virtual ~MarkOverlay() = default;
    // Safe from any thread; returns at once.
    virtual void wake() = 0;
};

// On the X server of $DISPLAY, with a connection of its own opened on the overlay's thread: taking
// it down never waits for the window to appear. Without a display it shows nothing.
std::unique_ptr<MarkOverlay> makeX11MarkOverlay(MarkOverlay::Refresh refresh);

}  // namespace kavri_host::platform
