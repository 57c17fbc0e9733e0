#pragma once

#include "media/capture.h"
#include "media/share_target.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kavri_host {

// Knows what is being shared in one run and keeps its capture going; switches to another source
// without a gap when the new one starts.
class ShareSources {
public:
    struct Hooks {
        // The injector aims at the new target (window or monitor).
        std::function<void(const ShareTarget&)> onTarget;
        std::function<bool(platform::WindowHandle)> isMinimized;
        // Restores and raises the window; false when it is gone.
        std::function<bool(platform::WindowHandle)> activate;
    };

    ShareSources(FrameCallback onFrame, std::shared_ptr<platform::ScreenGrabberFactory> grabbers, Hooks hooks);
    ~ShareSources();
    ShareSources(const ShareSources&) = delete;
    ShareSources& operator=(const ShareSources&) = delete;

    // The run's first capture.
    bool startTarget(const ShareTarget& target);
    // Replaces the capture; on failure the old one goes on.
    bool switchTo(const ShareTarget& target);
    // Brings the shared window back to the front; nothing while a monitor is shared.
    void restore();
    std::string currentName() const;
    bool isMinimized() const;
    void stopCapture();

private:
    std::unique_ptr<Capture> startCapture(const ShareTarget& target);

    FrameCallback onFrame_;
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers_;
    Hooks hooks_;
    std::unique_ptr<Capture> capture_;  // worker thread only
    mutable std::mutex mutex_;
    ShareTarget current_;
};

}  // namespace kavri_host
