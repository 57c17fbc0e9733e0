#pragma once

#include "platform/desktop.h"

#include <windows.h>

#include <optional>

namespace kavri_host::platform::windows {

inline Rect rectFrom(const RECT& r) { return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// The window's visible frame on screen (without the invisible resize borders that the window
// rectangle includes), or its window rectangle where the window manager cannot say; nothing once
// the window is gone.
std::optional<Rect> frameBounds(HWND window);

}  // namespace kavri_host::platform::windows
