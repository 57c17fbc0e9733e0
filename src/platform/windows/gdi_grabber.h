#pragma once

#include "platform/screen_grabber.h"

#include <windows.h>

#include <memory>

namespace kavri_host::platform::windows {

// A monitor's picture copied from the screen with BitBlt.
std::unique_ptr<ScreenGrabber> makeGdiMonitorGrabber(HMONITOR monitor);
// A window's picture drawn by the window itself (PrintWindow), so that windows in front of it do
// not show; nullptr when the window is gone.
std::unique_ptr<ScreenGrabber> makeGdiWindowGrabber(HWND window);

}  // namespace kavri_host::platform::windows
