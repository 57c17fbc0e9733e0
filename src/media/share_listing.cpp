#include "media/share_listing.h"

#include <algorithm>

namespace kavri_host {

std::vector<MonitorSource> listMonitors(platform::Desktop& desktop) {
    std::vector<platform::Monitor> monitors = desktop.monitors();
    std::stable_partition(monitors.begin(), monitors.end(), [](const platform::Monitor& m) { return m.primary; });
    std::vector<MonitorSource> sources;
    const size_t count = monitors.size();
    for (size_t i = 0; i < count; ++i) {
        MonitorSource source;
        source.monitor = monitors[i];
        source.id = i == 0 ? "screen" : "screen:" + std::to_string(i + 1);
        source.label = count == 1 ? "Entire screen" : "Screen " + std::to_string(i + 1) + (i == 0 ? " (main)" : "");
        source.detail = std::to_string(monitors[i].rect.width) + " × " + std::to_string(monitors[i].rect.height);
        source.device = monitors[i].name;
        sources.push_back(std::move(source));
    }
    return sources;
}

std::optional<MonitorSource> findMonitorById(platform::Desktop& desktop, const std::string& id) {
    for (auto& source : listMonitors(desktop))
        if (source.id == id) return source;
    return std::nullopt;
}

std::optional<MonitorSource> findMonitorByDevice(platform::Desktop& desktop, const std::string& device) {
    if (device.empty()) return std::nullopt;
    for (auto& source : listMonitors(desktop))
        if (source.device == device) return source;
    return std::nullopt;
}

ShareTarget monitorTarget(const MonitorSource& source) {
    ShareTarget target;
    target.monitor = source.monitor;
    target.displayName = source.label;
    target.monitorDevice = source.device;
    return target;
}

}  // namespace kavri_host
