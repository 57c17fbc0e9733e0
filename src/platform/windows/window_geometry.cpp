/*
 * Finds a window's rectangle by asking the desktop window manager first and the plain window API
 * second.
 */
#include "platform/windows/window_geometry.h"

#include <dwmapi.h>

namespace kavri_host::platform::windows {

std::optional<Rect> frameBounds(HWND window) {
    if (window == nullptr || !IsWindow(window)) return std::nullopt;
    RECT frame;
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)))
        return rectFrom(frame);
    // The window can vanish after the check above, so this call can fail too.
    if (!GetWindowRect(window, &frame)) return std::nullopt;
    return rectFrom(frame);
}

}  // namespace kavri_host::platform::windows
