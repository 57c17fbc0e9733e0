#pragma once

#include "platform/input.h"

#include <atomic>
#include <functional>
#include <map>
#include <vector>

namespace kavri_host::fakes {

// Records every call's records; geometry and refusals are set by the test. The injector calls it
// from its worker thread: read what it recorded after InputInjector::waitIdle.
class FakeInputDevice : public platform::InputDevice {
public:
    std::vector<std::vector<platform::InputRecord>> calls;
    std::atomic<size_t> sends{0};  // grows after each call is recorded: safe to watch from any thread
    // Runs at the start of every send (a test may hold the injector's worker there).
    std::function<void(std::span<const platform::InputRecord>)> onSend;
    bool refuse = false;
    int error = 5;
    std::optional<platform::ScreenPoint> cursor = platform::ScreenPoint{0, 0};
    platform::Rect desk{0, 0, 1920, 1080};
    std::map<platform::WindowHandle, platform::Rect> windows;
    std::map<platform::WindowHandle, bool> minimized;
    std::map<platform::MonitorHandle, platform::Rect> monitors;

    bool send(std::span<const platform::InputRecord> records) override {
        if (onSend) onSend(records);
        calls.emplace_back(records.begin(), records.end());
        ++sends;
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
    bool isMinimized(platform::WindowHandle window) override {
        const auto found = minimized.find(window);
        return found != minimized.end() && found->second;
    }
    std::optional<platform::Rect> monitorBounds(platform::MonitorHandle monitor) override {
        const auto found = monitors.find(monitor);
        if (found == monitors.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace kavri_host::fakes
