#pragma once

#include "app/settings.h"
#include "media/share_target.h"
#include "platform/desktop.h"
#include "platform/screen_grabber.h"

#include <optional>
#include <string>
#include <vector>

namespace kavri_host {

// One monitor as the phone and the settings page see it.
struct MonitorSource {
    platform::Monitor monitor;
    std::string id;      // "screen" for the first, then "screen:2", "screen:3", …
    std::string label;   // "Entire screen", or "Screen 1 (main)", "Screen 2", …
    std::string detail;  // "2560 × 1440"
    std::string device;  // the monitor's device name
};

// One window that may be shared.
struct WindowSource {
    platform::WindowHandle handle = 0;
    std::string title;
    std::string executable;
    bool minimized = false;
};

// The monitors, the primary one first; ids and labels follow the order.
std::vector<MonitorSource> listMonitors(platform::Desktop& desktop);
std::optional<MonitorSource> findMonitorById(platform::Desktop& desktop, const std::string& id);
// Case-sensitive; an empty name matches nothing.
std::optional<MonitorSource> findMonitorByDevice(platform::Desktop& desktop, const std::string& device);
// The target that shares this monitor.
ShareTarget monitorTarget(const MonitorSource& source);

// The windows a user would pick from, topmost first: titled application windows of the current
// virtual desktop that belong to no other window, minimised ones included.
std::vector<WindowSource> listWindows(platform::Desktop& desktop, platform::WindowHandle excluded);
// The saved window again: title and program, else the title alone, else the program alone.
std::optional<WindowSource> findWindow(platform::Desktop& desktop, const std::string& title,
                                       const std::string& executable, platform::WindowHandle excluded);
ShareTarget windowTarget(const WindowSource& source);
// The source kept in the settings; a saved monitor that is gone falls back to the primary one.
std::optional<ShareTarget> findSavedTarget(platform::Desktop& desktop, const Settings& settings,
                                           platform::WindowHandle excluded);
// What sharing starts with: the saved source; the primary monitor only when nothing was saved; for a
// saved window that cannot be found, a target that shares nothing and keeps the saved title and
// program (see pickWindowHint). Nothing when there is no monitor at all.
std::optional<ShareTarget> targetAtStart(platform::Desktop& desktop, const Settings& settings,
                                         platform::WindowHandle excluded);
// The user's hint when the saved window cannot be found.
std::string pickWindowHint(const std::string& savedTitle);

// Small JPEG pictures of a source for pickers: empty when there is nothing to show (a minimised or
// closed window, an area under 8 pixels, a failed grab). Each grabs the source once.
std::string monitorThumbnail(platform::ScreenGrabberFactory& grabbers, const platform::Monitor& monitor, int maxWidth);
std::string windowThumbnail(platform::Desktop& desktop, platform::ScreenGrabberFactory& grabbers,
                            platform::WindowHandle window, int maxWidth);

}  // namespace kavri_host
