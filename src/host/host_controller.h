#pragma once

#include "app/settings.h"
#include "cloud/request_canceller.h"
#include "host/channel_loop.h"
#include "host/host_status.h"
#include "host/power_timer.h"
#include "media/pc_sound.h"
#include "media/share_target.h"
#include "media/video_pipeline.h"
#include "platform/battery.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/mark_overlay.h"
#include "platform/screen_grabber.h"
#include "platform/screen_state.h"
#include "session/peer_connection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kavri_host {

class FileSender;

// What a run is made of; tests put fakes in.
struct HostDependencies {
    std::function<std::unique_ptr<ChannelClient>(const Options&)> makeClient;
    std::function<std::shared_ptr<PeerFactory>()> makePeers;  // one per run
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers;
    std::function<std::unique_ptr<VideoPipeline>(int fps, int kbps, EncodedOutput output)> makePipeline;
    // Either may give nullptr (no display): the run then has no input or no clipboard.
    std::function<std::unique_ptr<platform::InputDevice>()> makeInputDevice;
    std::function<std::unique_ptr<platform::Clipboard>()> makeClipboard;
    std::function<std::unique_ptr<platform::Desktop>()> openDesktop;
    // None, or nullptr from it: the run sends no sound.
    std::function<std::unique_ptr<PcSound>(PcSound::PacketFunction)> makeSound;
    // The phone's PC actions; none of a kind: the phone is told the PC cannot do it. The power
    // timer outlives runs, so a timer set by the phone keeps running after the viewer leaves.
    std::shared_ptr<PowerTimer> powerTimer;
    std::shared_ptr<platform::LinkOpener> links;
    std::shared_ptr<platform::WindowCloser> windowCloser;
    std::shared_ptr<platform::SpeakerVolume> volume;
    // Opens a received file's folder on the PC; none: "Show on the PC" does nothing.
    std::function<void(const std::string& path)> showFile;
    // What the PC reports unasked; none: that report is never sent.
    std::function<std::optional<platform::BatteryState>()> readBattery;
    std::shared_ptr<platform::ScreenStateReader> screenState;
    // The window that shows the phone's marks, one per run; none: marks are never shown.
    std::function<std::unique_ptr<platform::MarkOverlay>(platform::MarkOverlay::Refresh)> makeMarkOverlay;
    LoopTime time;
    // Ends the run's service requests when it stops (shared with the clients `makeClient` makes and the
    // hooks' account client); none: a stop waits for the requests under way.
    std::shared_ptr<RequestCanceller> canceller;
};

// Everything a real run needs on this machine.
HostDependencies defaultHostDependencies();

// Runs one sharing period at a time on a worker thread: joins the channel, builds the parts,
// captures the target, and keeps the channel loop going until stopped.
class HostController {
public:
    struct Hooks {
        std::function<bool(Options&, std::string& error)> prepare;
        std::function<bool(const std::string& agent, const std::string& ticket, std::string& user)> verifyTicket;
        std::function<void()> heartbeat;
        // The phone chose another source (called on the thread that delivers its messages, before
        // the switch is applied); the tray keeps the choice.
        std::function<void(const ShareTarget&)> onShareTargetChanged;
        // A file from the phone was saved (final path, bytes), on the thread that delivers its messages.
        std::function<void(const std::string& path, uint64_t size)> onFileReceived;
        // A file queued for the phone ended (name, ok, reason: "" on success), on the sender's thread.
        std::function<void(const std::string& name, bool ok, const std::string& reason)> onFileSent;
    };

    explicit HostController(HostDependencies dependencies);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Install before the first start.
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    void start(const Options& options, const ShareTarget& target);
    // The previous value of the stop flag; waits for the run to end, which with a canceller takes well
    // under a second even while the service is silent.
    bool stop();
    HostStatus status() const;
    // The phone's power timer, which outlives runs: the tray shows it and can cancel it.
    std::shared_ptr<PowerTimer> powerTimer() const { return deps_.powerTimer; }
    void switchSource(const ShareTarget& target);
    // The host's own window, never offered to the phone as a source. Set before a start.
    void setTrayWindow(platform::WindowHandle window) { trayWindow_ = window; }
    // The latest picture of the shared source as a JPEG data URL; empty before the first one.
    std::string preview() const;
    void setControlAllowed(bool allowed) { controlAllowed_ = allowed; }
    // Queues a file of this PC for the phone; false (and nothing queued) unless a viewer is connected.
    // Its outcome comes through onFileSent.
    bool sendFile(const std::string& path);
    void requestRestore() { restoreRequested_ = true; }

private:
    struct Run;

    void run(Options options, ShareTarget target);
    void fail(const std::string& text);
    void publish(const HostStatus& status);
    void tick(Run& run);
    // The PC's sound runs for the whole run, aimed at the shared window's process or the whole PC.
    void startSound(Run& run, const ShareTarget& target);
    // The run's file parts; they stop once the session is closed and delivers nothing more.
    void startFiles(Run& run);
    void stopFiles(Run& run);
    // Capture and encoding run only while a viewer's video track is open.
    void followViewer(Run& run);
    // Follows the viewer's frame rate; a source that is gone leaves nothing shared.
    void checkSource(Run& run);
    std::optional<ShareTarget> takePendingSwitch();
    void pickSource(const ShareTarget& target);
    // From the capture thread: a new preview at most once a second.
    void offerPreview(const uint8_t* pixels, int rowPitch, int width, int height);

    HostDependencies deps_;
    Hooks hooks_;
    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> controlAllowed_{true};
    std::atomic<bool> restoreRequested_{false};
    mutable std::mutex statusMutex_;
    HostStatus status_;
    std::mutex switchMutex_;
    std::optional<ShareTarget> pendingSwitch_;
    std::atomic<platform::WindowHandle> trayWindow_{0};
    mutable std::mutex previewMutex_;
    std::string preview_;
    std::optional<std::chrono::steady_clock::time_point> previewTakenAt_;
    // Text the phone put on the clipboard stays there after sharing stops: the clipboard's owner
    // lives as long as the controller. Only the runs' worker threads use it, one at a time.
    std::unique_ptr<platform::Clipboard> clipboardDevice_;
    // The current run's file sender, for sendFile from the tray's thread.
    std::mutex filesMutex_;
    FileSender* fileSender_ = nullptr;
};

}  // namespace kavri_host
