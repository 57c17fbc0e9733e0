/*
 * Picks one system battery from a folder of power supplies, one subfolder each, and reports its
 * percentage and whether mains power is online. A root that cannot be opened gives no supplies and
 * so an empty result.
 */
#include "platform/battery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kavri_host::platform {
namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::optional<BatteryState> readSystemBattery(const std::string& root) {
    std::error_code error;
    std::vector<std::filesystem::path> supplies;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) supplies.push_back(entry.path());
    // Directory order is unspecified; sorting makes the choice among several batteries repeatable.
    std::sort(supplies.begin(), supplies.end());
    std::optional<BatteryState> battery;
    bool mains = false;
    for (const auto& supply : supplies) {
        const std::string type = firstLine(supply / "type");
        if (type == "Mains" && firstLine(supply / "online") == "1") mains = true;
        if (type != "Battery" || battery || firstLine(supply / "scope") == "Device") continue;
        const std::string capacity = firstLine(supply / "capacity");
        // At most three digits, so stoi cannot overflow; "999" passes here but fails the limit of
        // 100 below.
        const bool number = !capacity.empty() && capacity.size() <= 3 &&
                            std::all_of(capacity.begin(), capacity.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number) continue;
        const int percent = std::stoi(capacity);
        if (percent <= 100) battery = BatteryState{percent, false};
    }
    // Set after the loop, because the mains supply may sort after the battery.
    if (battery) battery->charging = mains;
    return battery;
}

}  // namespace kavri_host::platform
