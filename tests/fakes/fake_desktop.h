/*
 * Answers desktop queries from two lists that the test fills, and records which windows were
 * activated. One mutex guards the query methods and the test's edits through change(), so a caller
 * on another thread sees a list either before or after an edit. The lists are public, and direct
 * access to them takes no lock.
 */
#pragma once

#include "platform/desktop.h"

#include <map>
#include <mutex>

namespace kavri_host::fakes {

// A desktop whose monitors and windows the test lists by hand. While another thread may be asking,
// the test changes the lists inside `change`.
class FakeDesktop : public platform::Desktop {
public:
    std::vector<platform::Monitor> monitorList;
    std::vector<platform::WindowInfo> windowList;
    std::vector<platform::WindowHandle> activated;

    // The callback runs with the mutex held and must not call this object's other methods, which
    // would lock it a second time.
    template <typename Change>
    void change(Change change) {
        std::lock_guard lock(mutex_);
        change();
    }

    std::vector<platform::Monitor> monitors() override {
        std::lock_guard lock(mutex_);
        return monitorList;
    }
    std::vector<platform::WindowInfo> windows() override {
        std::lock_guard lock(mutex_);
        return windowList;
    }
    std::optional<platform::Rect> windowRect(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        for (const auto& info : windowList)
            if (info.handle == window) return info.rect;
        return std::nullopt;
    }
    bool isMinimized(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        for (const auto& info : windowList)
            if (info.handle == window) return info.minimized;
        return false;
    }
    bool activate(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        for (auto& info : windowList)
            if (info.handle == window) {
                // Activating also restores the window, so isMinimized answers false afterwards. An
                // unknown handle changes nothing and is not recorded.
                info.minimized = false;
                activated.push_back(window);
                return true;
            }
        return false;
    }

private:
    std::mutex mutex_;
};

}  // namespace kavri_host::fakes
