#pragma once

#include "platform/desktop.h"

#include <optional>
#include <string>

namespace kavri_host {

// What is shared: one window or one monitor.
struct ShareTarget {
    platform::WindowHandle window = 0;        // 0 when a monitor is shared
    std::optional<platform::Monitor> monitor;  // empty when a window is shared
    std::string displayName;                   // shown to the user and the viewer
    std::string windowTitle;
    std::string windowExe;
    std::string monitorDevice;

    bool usable() const { return monitor.has_value() != (window != 0); }
};

}  // namespace kavri_host
