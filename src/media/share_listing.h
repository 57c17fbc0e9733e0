#pragma once

#include "media/share_target.h"
#include "platform/desktop.h"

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

// The monitors, the primary one first; ids and labels follow the order.
std::vector<MonitorSource> listMonitors(platform::Desktop& desktop);
std::optional<MonitorSource> findMonitorById(platform::Desktop& desktop, const std::string& id);
// Case-sensitive; an empty name matches nothing.
std::optional<MonitorSource> findMonitorByDevice(platform::Desktop& desktop, const std::string& device);
// The target that shares this monitor.
ShareTarget monitorTarget(const MonitorSource& source);

}  // namespace kavri_host
