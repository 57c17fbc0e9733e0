#pragma once

#include "platform/desktop.h"

#include <map>

namespace kavri_host::fakes {

// A desktop whose monitors and windows the test lists by hand.
class FakeDesktop : public platform::Desktop {
public:
    std::vector<platform::Monitor> monitorList;
    std::vector<platform::WindowInfo> windowList;
    std::vector<platform::WindowHandle> activated;

    std::vector<platform::Monitor> monitors() override { return monitorList; }
    std::vector<platform::WindowInfo> windows() override { return windowList; }
    std::optional<platform::Rect> windowRect(platform::WindowHandle window) override {
        for (const auto& info : windowList)
            if (info.handle == window) return info.rect;
        return std::nullopt;
    }
    bool isMinimized(platform::WindowHandle window) override {
        for (const auto& info : windowList)
            if (info.handle == window) return info.minimized;
        return false;
    }
    bool activate(platform::WindowHandle window) override {
        for (auto& info : windowList)
            if (info.handle == window) {
                info.minimized = false;
                activated.push_back(window);
                return true;
            }
        return false;
    }
};

}  // namespace kavri_host::fakes
