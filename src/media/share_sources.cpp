#include "media/share_sources.h"

#include "app/log.h"

namespace kavri_host {

ShareSources::ShareSources(FrameCallback onFrame, std::shared_ptr<platform::ScreenGrabberFactory> grabbers, Hooks hooks)
    : onFrame_(std::move(onFrame)), grabbers_(std::move(grabbers)), hooks_(std::move(hooks)) {}

ShareSources::~ShareSources() { stopCapture(); }

std::unique_ptr<Capture> ShareSources::startCapture(const ShareTarget& target) {
    if (!target.usable()) return nullptr;
    auto capture = std::make_unique<Capture>(grabbers_);
    const bool started = target.monitor ? capture->startMonitor(*target.monitor, onFrame_)
                                        : capture->startWindow(target.window, onFrame_);
    return started ? std::move(capture) : nullptr;
}

bool ShareSources::startTarget(const ShareTarget& target) {
    // A minimised window has no picture to capture.
    if (target.window != 0 && hooks_.isMinimized && hooks_.isMinimized(target.window) && hooks_.activate)
        hooks_.activate(target.window);
    stopCapture();
    capture_ = startCapture(target);
    if (!capture_) return false;
    if (hooks_.onTarget) hooks_.onTarget(target);
    std::lock_guard lock(mutex_);
    current_ = target;
    return true;
}

bool ShareSources::switchTo(const ShareTarget& target) {
    if (target.window != 0 && hooks_.activate) hooks_.activate(target.window);
    auto next = startCapture(target);
    if (!next) {
        logLine("source: could not capture " + target.displayName + "; still sharing " + currentName());
        return false;
    }
    if (hooks_.onTarget) hooks_.onTarget(target);
    if (capture_) capture_->stop();
    capture_ = std::move(next);
    {
        std::lock_guard lock(mutex_);
        current_ = target;
    }
    logLine("source: now sharing " + target.displayName);
    return true;
}

void ShareSources::restore() {
    ShareTarget current;
    {
        std::lock_guard lock(mutex_);
        current = current_;
    }
    if (current.window == 0) return;
    if (hooks_.activate) hooks_.activate(current.window);
    logLine("source: restored " + current.displayName);
}

std::string ShareSources::currentName() const {
    std::lock_guard lock(mutex_);
    return current_.displayName;
}

bool ShareSources::isMinimized() const {
    platform::WindowHandle window = 0;
    {
        std::lock_guard lock(mutex_);
        window = current_.window;
    }
    return window != 0 && hooks_.isMinimized && hooks_.isMinimized(window);
}

void ShareSources::stopCapture() {
    if (capture_) capture_->stop();
}

}  // namespace kavri_host
