#pragma once

#include <optional>
#include <string>

namespace kavri_host::platform {

struct BatteryState {
    int percent = 0;        // 0–100
    bool charging = false;  // the PC runs on mains power
};

// The PC's own battery as the power-supply folder `root` describes it; none when the PC has no
// system battery. Batteries of devices such as mice and keyboards do not count.
std::optional<BatteryState> readSystemBattery(const std::string& root = "/sys/class/power_supply");

}  // namespace kavri_host::platform
