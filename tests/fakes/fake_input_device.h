#pragma once

#include "platform/input.h"

#include <map>
#include <vector>

namespace kavri_host::fakes {

// Records every call's records; geometry and refusals are set by the test.
class FakeInputDevice : public platform::InputDevice {
public:
    std::vector<std::vector<platform::InputRecord>> calls;
    bool refuse = false;
    int error = 5;
    std::optional<platform::ScreenPoint> cursor = platform::ScreenPoint{0, 0};
    platform::Rect desk{0, 0, 1920, 1080};
    std::map<platform::WindowHandle, platform::Rect> windows;
    std::map<platform::WindowHandle, bool> minimized;
    std::map<platform::MonitorHandle, platform::Rect> monitors;

    bool send(std::span<const platform::InputRecord> records) override {
        calls.emplace_back(records.begin(), records.end());
        return !refuse;
    }
    int lastError() override { return error; }
    std::optional<platform::ScreenPoint> cursorPosition() override { return cursor; }
    platform::Rect virtualScreen() override { return desk; }
    uint16_t scanCode(uint16_t vk) override { return static_cast<uint16_t>(vk + 1000); }
    std::optional<platform::Rect> windowBounds(platform::WindowHandle window) override {
        const auto found = windows.find(window);
        if (found == windows.end()) return std::nullopt;
        return found->second;
    }
    bool isMinimized(platform::WindowHandle window) override { return minimized[window]; }
    std::optional<platform::Rect> monitorBounds(platform::MonitorHandle monitor) override {
        const auto found = monitors.find(monitor);
        if (found == monitors.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace kavri_host::fakes
