/*
 * Keeps one capture running for the current target and lets a viewer list and pick sources.
 * listForViewer records the windows it offers, resolve turns a picked id into a target, and
 * switchTo starts a capture for it and installs it through replaceCapture. mutex_ guards current_
 * and windowMap_, captureMutex_ guards capture_, active_ and fps_, and listingMutex_ guards the
 * listing thread. SerializedDesktop has a lock of its own around each desktop call, so the listing
 * thread can share the desktop with callers.
 */
#include "media/share_sources.h"

#include "app/log.h"

#include <string>
#include <utility>

namespace kavri_host {

using nlohmann::json;

std::vector<platform::Monitor> SerializedDesktop::monitors() {
    std::lock_guard lock(mutex_);
    // Without a desktop, this class answers as if nothing were there: empty lists, no rectangle,
    // and false.
    return desktop_ ? desktop_->monitors() : std::vector<platform::Monitor>{};
}

std::vector<platform::WindowInfo> SerializedDesktop::windows() {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->windows() : std::vector<platform::WindowInfo>{};
}

std::optional<platform::Rect> SerializedDesktop::windowRect(platform::WindowHandle window) {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->windowRect(window) : std::nullopt;
}

bool SerializedDesktop::isMinimized(platform::WindowHandle window) {
    std::lock_guard lock(mutex_);
    return desktop_ && desktop_->isMinimized(window);
}

bool SerializedDesktop::activate(platform::WindowHandle window) {
    std::lock_guard lock(mutex_);
    return desktop_ && desktop_->activate(window);
}

ShareSources::ShareSources(FrameCallback onFrame, std::shared_ptr<platform::ScreenGrabberFactory> grabbers,
                           std::unique_ptr<platform::Desktop> desktop, platform::WindowHandle excluded, Hooks hooks)
    : onFrame_(std::move(onFrame)),
      grabbers_(std::move(grabbers)),
      desktop_(std::move(desktop)),
      excluded_(excluded),
      hooks_(std::move(hooks)) {}

ShareSources::~ShareSources() {
    {
        std::lock_guard lock(listingMutex_);
        // The listing thread uses this object's members, so it is joined before they are
        // destroyed.
        endListing();
    }
    stopCapture();
}

// Callers hold listingMutex_. The flag is looked at only between window pictures, so the join can
// last as long as sending the list, the monitor pictures and one window picture.
void ShareSources::endListing() {
    cancelListing_ = true;
    if (listing_.joinable()) listing_.join();
}

// Returns a capture that already runs but isn't installed yet, or null for an unusable target or a
// failed start.
std::unique_ptr<Capture> ShareSources::startCapture(const ShareTarget& target) {
    if (!target.usable()) return nullptr;
    auto capture = std::make_unique<Capture>(grabbers_);
    {
        std::lock_guard lock(captureMutex_);
        // Set before the start, so the capture begins with the activity and frame rate now in
        // force.
        capture->setActive(active_);
        capture->setFrameRate(fps_);
    }
    // A monitor wins when the target has both a monitor and a window.
    const bool started = target.monitor ? capture->startMonitor(*target.monitor, onFrame_)
                                        : capture->startWindow(target.window, onFrame_);
    return started ? std::move(capture) : nullptr;
}

// Both callers run the hook without holding mutex_ or captureMutex_, and before current_ is
// changed, so currentName still gives the former target inside it.
void ShareSources::aimAt(const ShareTarget& target) {
    if (hooks_.onTarget) hooks_.onTarget(target);
}

bool ShareSources::startTarget(const ShareTarget& target) {
    // A minimised window has no picture to capture.
    if (target.window != 0 && desktop_.isMinimized(target.window)) desktop_.activate(target.window);
    // The old capture stops before the new one is tried, so after a failure nothing is being
    // captured, though current_ keeps its value. switchTo works the other way round.
    stopCapture();
    auto capture = startCapture(target);
    if (!capture) return false;
    replaceCapture(std::move(capture));
    aimAt(target);
    std::lock_guard lock(mutex_);
    current_ = target;
    return true;
}

bool ShareSources::switchTo(const ShareTarget& target) {
    if (target.window != 0) desktop_.activate(target.window);
    // Started while the old capture still runs, so a failure leaves the present share as it was.
    // Until replaceCapture has stopped the old one, onFrame_ may get pictures from both.
    auto next = startCapture(target);
    if (!next) {
        logLine("source: could not capture " + target.displayName + "; still sharing " + currentName());
        return false;
    }
    aimAt(target);
    replaceCapture(std::move(next));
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
        // Copied so that the desktop call below runs without mutex_. A monitor target has window 0
        // and needs no restoring.
        current = current_;
    }
    if (current.window == 0) return;
    desktop_.activate(current.window);
    logLine("source: restored " + current.displayName);
}

std::string ShareSources::currentName() const {
    std::lock_guard lock(mutex_);
    return current_.displayName;
}

// Gives 0 for a monitor and for a window no longer listed, the value that PcSound::setTarget takes
// as the whole PC.
int ShareSources::targetProcess(const ShareTarget& target) {
    if (target.window == 0) return 0;
    for (const auto& window : desktop_.windows())
        if (window.handle == target.window) return window.pid;
    return 0;
}

bool ShareSources::isMinimized() const {
    platform::WindowHandle window = 0;
    {
        std::lock_guard lock(mutex_);
        window = current_.window;
    }
    return window != 0 && desktop_.isMinimized(window);
}

void ShareSources::stopCapture() {
    std::lock_guard lock(captureMutex_);
    if (capture_) capture_->stop();
}

void ShareSources::replaceCapture(std::unique_ptr<Capture> next) {
    std::unique_ptr<Capture> old;
    {
        std::lock_guard lock(captureMutex_);
        // capture_ is already the new one when the old is stopped, so setActive and setFrameRate
        // reach the new one meanwhile. A null next just removes the capture.
        old = std::exchange(capture_, std::move(next));
    }
    // Stopped outside the lock: it may wait for a picture being delivered.
    if (old) old->stop();
}

void ShareSources::setActive(bool active) {
    std::lock_guard lock(captureMutex_);
    active_ = active;
    if (capture_) capture_->setActive(active);
}

void ShareSources::setFrameRate(int fps) {
    std::lock_guard lock(captureMutex_);
    if (fps == fps_) return;
    fps_ = fps;
    if (capture_) capture_->setFrameRate(fps);
    logLine("source: capturing at " + std::to_string(fps) + " fps");
}

bool ShareSources::sourceGone() const {
    std::lock_guard lock(captureMutex_);
    // False when there is no capture at all; only one that was installed and has ended counts as
    // gone.
    return capture_ && capture_->ended();
}

void ShareSources::clearTarget() {
    replaceCapture(nullptr);
    std::lock_guard lock(mutex_);
    current_ = ShareTarget{};
}

std::optional<ShareTarget> ShareSources::resolve(const std::string& id) {
    if (id.size() > 5 && id.starts_with("screen")) {
        // Monitor ids are positions, so they are looked up in the monitors of this moment.
        const auto monitor = findMonitorById(desktop_, id);
        if (!monitor) return std::nullopt;
        return monitorTarget(*monitor);
    }
    std::optional<WindowSource> window;
    {
        std::lock_guard lock(mutex_);
        // Only windows of the latest listing can be found. The entry is copied out, so mutex_ is
        // free during the desktop call below, which rejects a window closed since then.
        if (const auto found = windowMap_.find(id); found != windowMap_.end()) window = found->second;
    }
    if (!window || !desktop_.windowRect(window->handle)) return std::nullopt;
    return windowTarget(*window);
}

std::string ShareSources::windowDetail(const WindowSource& window) {
    if (window.minimized) return kMinimizedDetail;
    // A leading dot names a hidden file, not an extension.
    const auto dot = window.executable.rfind('.');
    // Only the last dot counts: "my.app.exe" gives "my.app", while ".tool" and "tool" stay whole.
    if (dot == std::string::npos || dot == 0) return window.executable;
    return window.executable.substr(0, dot);
}

// The earlier listing is ended first, so two never send at once. The send function must not call
// this from the listing thread, which would then wait for itself.
void ShareSources::listForViewer(Send send) {
    std::lock_guard lock(listingMutex_);
    endListing();
    // Reset only after the join; any sooner, the old thread could miss its cancellation.
    cancelListing_ = false;
    auto windows = listWindows(desktop_, excluded_);
    {
        std::lock_guard mapLock(mutex_);
        // Filled before the thread starts, so each window id it sends can already be resolved.
        windowMap_.clear();
        for (const auto& window : windows) windowMap_[std::to_string(window.handle)] = window;
    }
    // The thread gets its own send function and window list, as both must outlive this call.
    listing_ = std::thread([this, send = std::move(send), windows = std::move(windows)] { sendListing(send, windows); });
}

void ShareSources::sendListing(const Send& send, const std::vector<WindowSource>& windows) {
    // monitorTarget and windowTarget take the display name from the label or title, which is what
    // the entries below are compared with.
    const std::string current = currentName();
    const auto monitors = listMonitors(desktop_);
    json list = json::array();
    for (const auto& monitor : monitors)
        list.push_back({{"id", monitor.id}, {"title", monitor.label}, {"detail", monitor.detail},
                        {"current", monitor.label == current}});
    for (const auto& window : windows)
        list.push_back({{"id", std::to_string(window.handle)}, {"title", window.title},
                        {"detail", windowDetail(window)}, {"current", window.title == current}});
    // The list goes out before the slower pictures, and each picture follows in a message of its
    // own, matched by id.
    send({{"t", "windows"}, {"list", std::move(list)}});

    const auto sendThumb = [&send](const std::string& id, const std::string& picture) {
        if (!picture.empty()) send({{"t", "thumb"}, {"id", id}, {"thumb", picture}});
    };
    // Without a grabber factory the viewer gets the list alone.
    if (!grabbers_) return;
    for (const auto& monitor : monitors)
        sendThumb(monitor.id, monitorThumbnail(*grabbers_, monitor.monitor, kViewerThumbnailWidth));
    // Window pictures come one by one and last; a newer request stops them early.
    for (const auto& window : windows) {
        if (cancelListing_) return;
        sendThumb(std::to_string(window.handle),
                  windowThumbnail(desktop_, *grabbers_, window.handle, kViewerThumbnailWidth));
    }
}

}  // namespace kavri_host
