#pragma once

#include "media/capture.h"
#include "media/share_listing.h"
#include "media/share_target.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host {

// One desktop connection shared by the threads that ask about sources (the run's worker, the
// thread delivering the phone's messages, the listing thread): each call runs alone. Without a
// display every answer is empty.
class SerializedDesktop final : public platform::Desktop {
public:
    explicit SerializedDesktop(std::unique_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}

    std::vector<platform::Monitor> monitors() override;
    std::vector<platform::WindowInfo> windows() override;
    std::optional<platform::Rect> windowRect(platform::WindowHandle window) override;
    bool isMinimized(platform::WindowHandle window) override;
    bool activate(platform::WindowHandle window) override;

private:
    std::mutex mutex_;
    std::unique_ptr<platform::Desktop> desktop_;
};

// Knows what is being shared in one run and keeps its capture going; switches to another source
// without a gap when the new one starts. Lists the sources for the phone with their thumbnails.
class ShareSources {
public:
    // Sends one control message to the viewer; false when it could not.
    using Send = std::function<bool(const nlohmann::json&)>;

    static constexpr int kViewerThumbnailWidth = 240;
    static constexpr const char* kMinimizedDetail = "Minimized · opens it on the PC";

    struct Hooks {
        // The injector aims at the new target (window or monitor).
        std::function<void(const ShareTarget&)> onTarget;
    };

    // `excluded` is the host's own window, never offered.
    ShareSources(FrameCallback onFrame, std::shared_ptr<platform::ScreenGrabberFactory> grabbers,
                 std::unique_ptr<platform::Desktop> desktop, platform::WindowHandle excluded, Hooks hooks);
    // Ends the listing and the capture.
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
    // The process of the target's window, 0 for a monitor or when the window does not say.
    int targetProcess(const ShareTarget& target);
    bool isMinimized() const;
    void stopCapture();
    // Captures (the current one and those started later) grab only while active, at this rate.
    void setActive(bool active);
    void setFrameRate(int fps);
    // The shared window was closed or the shared monitor is gone: its capture has ended.
    bool sourceGone() const;
    // Shares nothing from now on, until the next switch.
    void clearTarget();

    // A source id from the phone: monitors by position now, windows only from the latest listing
    // and only while they exist.
    std::optional<ShareTarget> resolve(const std::string& id);
    // Lists the sources again and sends them with `send`: the list at once, then one thumbnail
    // per source from a thread of its own. A listing still running is stopped first.
    void listForViewer(Send send);
    // The running listing sends no further window thumbnails.
    void cancelListing() { cancelListing_ = true; }

    // The phone's text under a window: minimised, or the program without its extension.
    static std::string windowDetail(const WindowSource& window);

private:
    std::unique_ptr<Capture> startCapture(const ShareTarget& target);
    // The old capture, if any, is stopped after the new one took its place.
    void replaceCapture(std::unique_ptr<Capture> next);
    void aimAt(const ShareTarget& target);
    void sendListing(const Send& send, const std::vector<WindowSource>& windows);
    // Stops the running listing and waits for its thread; listingMutex_ held.
    void endListing();

    FrameCallback onFrame_;
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers_;
    mutable SerializedDesktop desktop_;
    const platform::WindowHandle excluded_;
    Hooks hooks_;
    // Replaced on the worker thread; paused and resumed from the thread that sees the viewer come.
    mutable std::mutex captureMutex_;
    std::unique_ptr<Capture> capture_;
    bool active_ = true;  // guarded by captureMutex_
    int fps_ = 30;        // guarded by captureMutex_
    mutable std::mutex mutex_;
    ShareTarget current_;
    std::map<std::string, WindowSource> windowMap_;  // by window id, from the latest listing
    std::mutex listingMutex_;                        // one listing request at a time
    std::thread listing_;
    std::atomic<bool> cancelListing_{false};
};

}  // namespace kavri_host
