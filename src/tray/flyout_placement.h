#pragma once

#include "platform/desktop.h"

#include <chrono>
#include <optional>

namespace kavri_host::tray {

// Where the flyout opens: beside the pointer, inside the work area of the monitor under it, and
// at the top edge when the click came from a panel at the top (the pointer in the upper half).
// `scale` is the monitor's scale against 96 DPI.
platform::Rect placeFlyout(const platform::Rect& workArea, int pointerX, int pointerY, double scale);

// The click on the tray icon that hides the flyout (it lost the focus) is followed by the icon's own
// activation: a show that soon after a hide is that same click and must not reopen it.
class FlyoutToggleGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kQuietTime = std::chrono::milliseconds(300);

    void hidden(Clock::time_point now) { hiddenAt_ = now; }
    bool mayShow(Clock::time_point now) const { return !hiddenAt_ || now - *hiddenAt_ >= kQuietTime; }

private:
    std::optional<Clock::time_point> hiddenAt_;
};

}  // namespace kavri_host::tray
