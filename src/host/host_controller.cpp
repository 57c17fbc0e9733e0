/*
 * Runs one sharing period on a worker thread. start() ends any earlier run and launches run(),
 * which prepares the options, joins the channel, builds the parts in a Run on its own stack and
 * stays in the channel loop until a stop. Pictures flow from the sources through the pipeline to
 * the session; the phone's messages flow from the session through the router to the parts. Calls
 * from outside leave their wishes in atomics and locked slots, which the tick picks up before it
 * publishes a fresh status. Teardown follows a fixed order, because the parts call into each
 * other.
 */
#include "host/host_controller.h"

#include "app/log.h"
#include "cloud/messaging_channel_api.h"
#include "control/clipboard_sync.h"
#include "control/input_injector.h"
#include "files/file_receiver.h"
#include "files/file_sender.h"
#include "files/folder_browser.h"
#include "host/control_router.h"
#include "host/pc_actions.h"
#include "host/pc_reports.h"
#include "host/screen_marks.h"
#include "host/sound_slot.h"
#include "media/jpeg.h"
#include "media/share_listing.h"
#include "media/share_sources.h"
#include "platform/files.h"
#include "platform/linux/x11_input.h"
#include "platform/paths.h"
#include "session/gst_peer.h"
#include "session/host_session.h"

#include <condition_variable>
#include <cstdlib>
#include <random>

namespace kavri_host {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the PC counts as controlled after the input count last changed.
constexpr auto kControlledFor = std::chrono::seconds(3);
// Counted in waits of one second, so the time the hook itself takes comes on top.
constexpr int kHeartbeatEverySteps = 30;
constexpr auto kPreviewEvery = std::chrono::seconds(1);
constexpr int kPreviewWidth = 640;
constexpr float kPreviewQuality = 0.75f;

std::string streamSessionId() {
    // The number is not padded, so the name's length varies, and two runs can draw the same one.
    std::random_device random;
    return "kavri-host-" + std::to_string(std::uniform_int_distribution<int>(0, 999999)(random));
}

// Calls the heartbeat hook about every 30 s while the run lives.
class HeartbeatThread {
public:
    explicit HeartbeatThread(std::function<void()> heartbeat) {
        // Without a hook no thread starts, and stop() finds nothing to join.
        if (!heartbeat) return;
        thread_ = std::thread([this, heartbeat = std::move(heartbeat)] {
            std::unique_lock lock(mutex_);
            for (int step = 0; live_; ++step) {
                // Step 0 qualifies, so the first heartbeat goes out at once and the next after
                // step 30.
                if (step % kHeartbeatEverySteps == 0) {
                    // Unlocked during the call so that stop() can clear the flag meanwhile. stop()
                    // still waits in its join until the hook returns.
                    lock.unlock();
                    heartbeat();
                    lock.lock();
                }
                wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !live_; });
            }
        });
    }
    ~HeartbeatThread() { stop(); }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            live_ = false;
        }
        wake_.notify_all();
        // The check allows a second call: run() stops the thread itself, and the destructor does
        // so again.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool live_ = true;
    std::thread thread_;
};

}  // namespace

// The parts and the tick's memories of one run.
struct HostController::Run {
    Options options;
    std::string channelSession;
    // Declared before the injector, which keeps a reference to it and so must be destroyed first.
    std::unique_ptr<platform::InputDevice> inputDevice;
    std::unique_ptr<InputInjector> injector;
    std::unique_ptr<VideoPipeline> pipeline;
    std::unique_ptr<ControlRouter> router;
    std::unique_ptr<HostSession> session;
    // Declared after the session: the sender's thread uses it until the sender is gone.
    std::unique_ptr<FileReceiver> fileReceiver;
    std::unique_ptr<FileSender> fileSender;
    std::unique_ptr<FolderBrowser> folders;
    std::unique_ptr<ShareSources> sources;
    std::unique_ptr<ClipboardSync> clipboard;
    std::unique_ptr<PcSound> sound;
    // The router reaches the sound through this slot, so the sound can arrive after the parts are
    // filled in and be withdrawn before it stops.
    SoundSlot soundSlot;
    std::unique_ptr<PcActions> actions;
    // After the injector, whose aim it borrows: it goes first.
    std::unique_ptr<ScreenMarks> marks;
    // Plain pointers to the parts above, which own nothing. The router holds a reference to this
    // struct from before it is filled in.
    HostParts parts;

    // Tick memories.
    uint32_t clipboardSeen = 0;
    // Start of the current measuring window; fpsFrames is the frame count at that moment.
    Clock::time_point fpsSince;
    uint64_t fpsFrames = 0;
    double fps = 0;
    uint64_t lastInputCount = 0;
    std::optional<Clock::time_point> lastInput;
    int lastBuilds = 0;
    // Starts as true, so the tick tells a new peer about control only when it is off or changes.
    bool reportedControl = true;
    bool reportedMinimized = false;
    CursorReporter cursor;
    std::unique_ptr<PcReports> reports;

    // A new viewer's track opened and its first key frame has yet to go out (noted in the log: the
    // setup's last step on the host).
    std::atomic<bool> firstPictureDue{false};
    // Whether a viewer's video track is open, and whether capture and encoding run (they also do
    // while a viewer connects).
    std::mutex watchMutex;
    bool watched = false;
    bool capturing = false;
    // While nothing is shared: what the user should do; and what the viewer was last told of it.
    std::string hint;
    std::string reportedHint;
};

HostDependencies defaultHostDependencies() {
    HostDependencies deps;
    // One canceller is shared by the channel client, the loop's sleep and the controller, so a
    // single cancel() reaches a request and a pause alike.
    deps.canceller = std::make_shared<RequestCanceller>();
    deps.makeClient = [canceller = deps.canceller](const Options& options) -> std::unique_ptr<ChannelClient> {
        return std::make_unique<zolta::messaging::MessagingChannelApi>(options.messagingBaseUrl, options.apiKey,
                                                                       canceller);
    };
    // The loop's pauses end with a stop too.
    deps.time.sleep = [canceller = deps.canceller](std::chrono::milliseconds duration) {
        canceller->sleepFor(duration);
    };
    deps.time.wake = [canceller = deps.canceller] { canceller->nudge(); };
    deps.makePeers = [] { return std::make_shared<GstPeerFactory>(); };
    deps.grabbers = platform::makeScreenGrabberFactory();
    deps.makePipeline = [](int fps, int kbps, EncodedOutput output) {
        return std::make_unique<VideoPipeline>(fps, kbps, std::move(output));
    };
    deps.makeInputDevice = [] { return platform::makeX11InputDevice(); };
    deps.makeClipboard = [] { return platform::openX11Clipboard(); };
    deps.openDesktop = [] { return platform::openDesktop(); };
    deps.powerTimer = std::make_shared<PowerTimer>(platform::makeLogindPowerControl());
    deps.links = platform::makeLinkOpener();
    deps.windowCloser = platform::makeX11WindowCloser();
    deps.volume = platform::makePulseSpeakerVolume();
    // The file manager may take seconds to answer; the phone's messages must not wait for it.
    deps.showFile = [](const std::string& path) {
        std::thread([path] { platform::showInFileManager(path); }).detach();
    };
    // A folder standing in for the power-supply folder, for tests and for machines that keep it elsewhere.
    const char* supplies = std::getenv("KAVRI_POWER_SUPPLY");
    // Read once, here; an unset or empty variable gives the system's folder.
    deps.readBattery = [root = std::string(supplies != nullptr && *supplies != '\0' ? supplies : "/sys/class/power_supply")] {
        return platform::readSystemBattery(root);
    };
    deps.screenState = platform::makeLogindScreenStateReader();
    deps.makeMarkOverlay = platform::makeX11MarkOverlay;
    // The source factory is made once and shared by the sounds of all later runs.
    deps.makeSound = [sounds = platform::makePulseSoundSourceFactory()](PcSound::PacketFunction onPacket) {
        return std::make_unique<PcSound>(std::move(onPacket), sounds, makeSteadyPacingClock());
    };
    return deps;
}

HostController::HostController(HostDependencies dependencies) : deps_(std::move(dependencies)) {}

HostController::~HostController() { stop(); }

void HostController::start(const Options& options, const ShareTarget& target) {
    // The old worker has to be gone before the shared state below is reset, and assigning to a
    // thread that is still joinable would end the program.
    stop();
    // stop() has just cancelled it; without the reset the new run would begin with a cancelled
    // canceller.
    if (deps_.canceller) deps_.canceller->reset();
    stopRequested_ = false;
    controlAllowed_ = options.allowControl;
    {
        // A switch left over from the last run must not change the source of this one.
        std::lock_guard lock(switchMutex_);
        pendingSwitch_.reset();
    }
    HostStatus fresh;
    fresh.running = true;
    // Published before the thread starts, so a caller who asks right after start() already sees a
    // running host.
    publish(fresh);
    worker_ = std::thread([this, options, target] { run(options, target); });
}

bool HostController::stop() {
    // The flag is set before the cancel, so a run woken by it already sees the stop. The result
    // tells whether a stop had been requested before this call.
    const bool previous = stopRequested_.exchange(true);
    if (deps_.canceller) deps_.canceller->cancel();
    // Must not be called on the worker's own thread, which cannot join itself.
    if (worker_.joinable()) worker_.join();
    return previous;
}

HostStatus HostController::status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void HostController::switchSource(const ShareTarget& target) {
    std::lock_guard lock(switchMutex_);
    // Only the newest wish is kept: of two switches between ticks, the first is never applied.
    pendingSwitch_ = target;
}

void HostController::pickSource(const ShareTarget& target) {
    switchSource(target);
    // Unlike a plain switch, a pick is also reported to the hook, on the caller's thread and
    // before the tick has applied it.
    if (hooks_.onShareTargetChanged) hooks_.onShareTargetChanged(target);
}

std::string HostController::preview() const {
    std::lock_guard lock(previewMutex_);
    return preview_;
}

void HostController::offerPreview(const uint8_t* pixels, int rowPitch, int width, int height) {
    const auto now = deps_.time.now();
    {
        std::lock_guard lock(previewMutex_);
        // The time is claimed before the encoding starts, so a second caller within the same
        // second turns back here. Of pictures at 0, 400 and 1000 ms, the first and the last are
        // encoded.
        if (previewTakenAt_ && now - *previewTakenAt_ < kPreviewEvery) return;
        previewTakenAt_ = now;
    }
    // Encoded outside the lock: readers only ever wait for a copy.
    std::string picture = jpegDataUrl(pixels, rowPitch, width, height, kPreviewWidth, kPreviewQuality);
    // A failed encoding keeps the earlier preview but has still used up its second.
    if (picture.empty()) return;
    std::lock_guard lock(previewMutex_);
    preview_ = std::move(picture);
}

std::optional<ShareTarget> HostController::takePendingSwitch() {
    std::lock_guard lock(switchMutex_);
    return std::exchange(pendingSwitch_, std::nullopt);
}

void HostController::publish(const HostStatus& status) {
    std::lock_guard lock(statusMutex_);
    status_ = status;
}

void HostController::fail(const std::string& text) {
    logLine("host: " + forLog(text, 200));
    // Starting from an empty status wipes what the failed run had shown, leaving just the error.
    HostStatus failed;
    failed.error = text;
    publish(failed);
}

void HostController::run(Options options, ShareTarget target) {
    // Has to come before the client is made, because the hook fills in the channel and key that
    // the client and the join use.
    if (hooks_.prepare) {
        std::string error;
        if (!hooks_.prepare(options, error) && !stopRequested_) {
            fail(error);
            return;
        }
    }
    // A stop during the requests above ended them: no failure to report.
    if (stopRequested_) {
        publish(HostStatus{});
        return;
    }
    std::unique_ptr<ChannelClient> client = deps_.makeClient(options);
    const auto joined = joinChannel(*client, options, options.sessionId);
    // The stop may come after the join went through; the channel is then left properly before
    // returning.
    if (stopRequested_) {
        if (joined.success) client->disconnect(joined.sessionId);
        publish(HostStatus{});
        return;
    }
    if (!joined.success) {
        fail(joined.message.empty() ? "connect failed" : "connect failed: " + joined.message);
        return;
    }

    // Lives on this stack frame while the callbacks below hold references to it. Whatever calls
    // them on another thread has to be finished before run() returns.
    Run run;
    run.options = options;
    run.channelSession = joined.sessionId;
    const auto now = deps_.time.now;

    run.inputDevice = deps_.makeInputDevice ? deps_.makeInputDevice() : nullptr;
    // Without an input device there is no injector, and sharing goes on as view only. Each use
    // below checks for that.
    if (run.inputDevice) run.injector = std::make_unique<InputInjector>(*run.inputDevice, &controlAllowed_);
    // The output uses the session, which is created further down but is in place before the
    // pipeline starts.
    run.pipeline = deps_.makePipeline(options.fps, options.bitrateKbps,
                                      [&run](const std::vector<uint8_t>& unit, double timestamp, bool isKey) {
                                          run.session->sendVideo(unit.data(), unit.size(), timestamp);
                                          // The exchange clears the flag, so just the first key
                                          // frame after a track opens is logged.
                                          if (isKey && run.firstPictureDue.exchange(false))
                                              logLine("video: first key frame out (" + std::to_string(unit.size()) +
                                                      " bytes)");
                                      });
    const auto send = [&run](const json& message) { return run.session->sendControl(message); };
    run.router = std::make_unique<ControlRouter>(
        run.parts, controlAllowed_, send, [&run] { return run.sources ? run.sources->currentName() : std::string(); },
        pcDisplayName, [this](const ShareTarget& picked) { pickSource(picked); });
    HostSession::Callbacks callbacks;
    callbacks.onKeyframeRequest = [&run] { run.pipeline->requestRecoveryKeyframe(); };
    callbacks.onReceiverReport = [&run](const ReceiverReport& report) {
        // A negative round trip means none was measured, and is passed on as no value instead of
        // as a very short one.
        run.pipeline->onLinkReport({report.lossFraction, report.rttMs >= 0 ? std::optional(std::chrono::milliseconds(report.rttMs))
                                                                             : std::nullopt});
    };
    callbacks.onVideoOpen = [this, &run] {
        // Set before the key frame is requested below, so that frame cannot go out unnoticed.
        run.firstPictureDue = true;
        run.pipeline->resetLink();
        followViewer(run);
        // A viewer taking over from one who watched finds the pipeline running: it still starts
        // with a key frame.
        run.pipeline->requestKeyframe();
    };
    // The offer and the candidates go out at once rather than at the loop's next turn.
    callbacks.onSignalQueued = deps_.time.wake;
    callbacks.onControlMessage = [&run](const json& message) { run.router->route(message); };
    callbacks.onControlBinary = [&run](const uint8_t* data, std::size_t size) {
        if (run.fileReceiver) run.fileReceiver->handleBinary(data, size);
    };
    callbacks.onControlOpen = [&run] { run.router->onControlOpen(); };
    callbacks.onControlClosed = [&run] {
        // A phone that is gone can no longer release a key or finish a file, so held input is let
        // go and open transfers are dropped.
        if (run.injector) run.injector->releaseAll();
        if (run.fileReceiver) run.fileReceiver->abortAll();
    };
    run.session = std::make_unique<HostSession>(deps_.makePeers(), makeIceConfiguration(joined.iceServers, options.relayOnly),
                                                streamSessionId(), std::move(callbacks), now);
    ShareSources::Hooks sourceHooks;
    sourceHooks.onTarget = [&run](const ShareTarget& next) {
        if (!run.injector) return;
        // Never both set: the one being left is cleared first.
        if (next.monitor) {
            run.injector->setTargetWindow(0);
            run.injector->setTargetMonitor(next.monitor->id);
        } else {
            run.injector->setTargetMonitor(0);
            run.injector->setTargetWindow(next.window);
        }
    };
    // Each grabbed picture goes to the encoder and is also offered as a preview, which takes at
    // most one a second.
    run.sources = std::make_unique<ShareSources>(
        [this, &run](const uint8_t* pixels, int pitch, int width, int height) {
            run.pipeline->submit(pixels, pitch, width, height);
            offerPreview(pixels, pitch, width, height);
        },
        deps_.grabbers, deps_.openDesktop ? deps_.openDesktop() : nullptr, trayWindow_.load(), std::move(sourceHooks));
    // The device belongs to the controller and is reused by later runs; if opening it failed, the
    // next run tries again.
    if (!clipboardDevice_ && deps_.makeClipboard) clipboardDevice_ = deps_.makeClipboard();
    run.clipboard = std::make_unique<ClipboardSync>(clipboardDevice_.get());
    run.actions = std::make_unique<PcActions>(PcActionParts{.power = deps_.powerTimer.get(),
                                                            .links = deps_.links.get(),
                                                            .windows = deps_.windowCloser.get(),
                                                            .volume = deps_.volume.get(),
                                                            .sources = run.sources.get()});
    startFiles(run);
    run.marks = std::make_unique<ScreenMarks>(deps_.makeMarkOverlay, [&run](double x, double y) {
        return run.injector ? run.injector->screenPoint(x, y) : std::nullopt;
    });
    run.reports = std::make_unique<PcReports>(deps_.readBattery, deps_.screenState.get());
    run.fpsSince = now();
    // Filled in only now because it copies the addresses of finished parts. The sound is given as
    // its slot, since it is made later or perhaps not at all.
    run.parts = {.session = run.session.get(),
                 .pipeline = run.pipeline.get(),
                 .injector = run.injector.get(),
                 .sources = run.sources.get(),
                 .clipboard = run.clipboard.get(),
                 .sound = &run.soundSlot,
                 .actions = run.actions.get(),
                 .fileReceiver = run.fileReceiver.get(),
                 .fileSender = run.fileSender.get(),
                 .folders = run.folders.get(),
                 .marks = run.marks.get()};

    // Nothing is grabbed or encoded until a viewer watches.
    run.sources->setActive(false);
    // Matches the run's capturing flag, which starts as false; followViewer() acts only when that
    // flag changes.
    run.pipeline->setActive(false);
    if (!target.usable()) {
        // The saved window is not there: nothing is shared until the phone picks a source.
        run.hint = pickWindowHint(target.windowTitle);
        logLine("host: " + run.hint);
    } else if (!run.sources->startTarget(target)) {
        // The pipeline, sound and heartbeat have not started yet, so only the channel, the session
        // and the files need closing on this way out.
        client->disconnect(joined.sessionId);
        fail("could not capture " + (target.displayName.empty() ? std::string("that window") : target.displayName));
        run.session->close();
        stopFiles(run);
        return;
    }
    run.pipeline->start();
    startSound(run, target);

    ChannelLoop::Callbacks loopCallbacks;
    loopCallbacks.statsText = [&run] {
        return "encoded=" + std::to_string(run.pipeline->framesEncoded()) +
               " keyframes=" + std::to_string(run.pipeline->keyFramesEncoded()) +
               " input=" + std::to_string(run.injector ? run.injector->inputCount() : 0) +
               " refused=" + std::to_string(run.injector ? run.injector->refusedCount() : 0) +
               " builds=" + std::to_string(run.session->builds()) + " connected=" + (run.session->connected() ? "1" : "0");
    };
    loopCallbacks.tick = [this, &run] { tick(run); };
    loopCallbacks.keepRunning = [this] { return !stopRequested_; };
    // A re-join brings a new session id; this keeps the one in the published status current.
    loopCallbacks.onChannelSession = [&run](const std::string& id) { run.channelSession = id; };
    if (hooks_.prepare) {
        // Returning nullptr keeps the client in use. On success the loop must take the returned
        // pointer, because its own then refers to a destroyed client.
        loopCallbacks.reconnect = [this, &client](Options& refreshed) -> ChannelClient* {
            std::string error;
            if (!hooks_.prepare(refreshed, error)) {
                logLine("host: could not fetch the channel again: " + forLog(error));
                return nullptr;
            }
            // Only the loop's thread uses the client, and it is here: the old one (and its connection) goes now.
            client = deps_.makeClient(refreshed);
            return client.get();
        };
    }
    loopCallbacks.verifyTicket = hooks_.verifyTicket;

    // Started only after the join and the capture have succeeded, so a run that fails earlier
    // sends no heartbeat.
    HeartbeatThread heartbeat(hooks_.heartbeat);
    ChannelLoop loop(options, client.get(), joined, *run.session, std::move(loopCallbacks), deps_.time);
    loop.run();

    heartbeat.stop();
    // A listing for the phone replies through the session, so it is ended before the session
    // closes.
    run.sources->cancelListing();
    // The sound thread hands packets to the session: it ends first.
    run.soundSlot.set(nullptr);
    if (run.sound) run.sound->stop();
    run.session->close();
    // No message reaches the file parts once the session is closed.
    stopFiles(run);
    run.pipeline->stop();
    run.sources->stopCapture();
    // Uses the loop's client and session id, since a re-join may have replaced the ones from the
    // first join.
    loop.client()->disconnect(loop.sessionId());
    publish(HostStatus{});
}

void HostController::startFiles(Run& run) {
    run.fileReceiver = std::make_unique<FileReceiver>(
        downloadsFolder(), [&run](const json& message) { return run.session->sendControl(message); },
        [this](const std::string& path, uint64_t size) {
            if (hooks_.onFileReceived) hooks_.onFileReceived(path, size);
        },
        deps_.showFile);
    FileSender::Channel channel;
    channel.sendControl = [&run](const json& message) { return run.session->sendControl(message); };
    channel.sendBinary = [&run](const uint8_t* data, std::size_t size) { return run.session->sendBinary(data, size); };
    channel.bufferedAmount = [&run] { return run.session->bufferedAmount(); };
    run.fileSender = std::make_unique<FileSender>(
        std::move(channel), [this](const std::string& name, bool ok, const std::string& reason) {
            if (hooks_.onFileSent) hooks_.onFileSent(name, ok, reason);
        });
    // A file the phone fetches by browsing joins the same queue as one given to sendFile().
    run.folders = std::make_unique<FolderBrowser>(platform::homeFolder(), [&run](const std::string& path) {
        run.fileSender->queueFile(path);
    });
    // Done last: from here on sendFile() can reach the sender from other threads.
    std::lock_guard lock(filesMutex_);
    fileSender_ = run.fileSender.get();
}

void HostController::stopFiles(Run& run) {
    {
        // Cleared under the lock before the sender is destroyed, so sendFile() finds either a
        // living sender or none.
        std::lock_guard lock(filesMutex_);
        fileSender_ = nullptr;
    }
    // Files still queued are dropped with the sender; a transfer under way ends unanswered.
    run.fileSender.reset();
    run.fileReceiver->abortAll();
}

bool HostController::sendFile(const std::string& path) {
    // This status is as old as the last tick, so the connection may already be gone; the pointer
    // is therefore tested separately under its lock.
    if (!status().connected) return false;
    std::lock_guard lock(filesMutex_);
    if (fileSender_ == nullptr) return false;
    // Queued with the lock held, so stopFiles() cannot destroy the sender during the call. True
    // means queued, not delivered.
    fileSender_->queueFile(path);
    return true;
}

void HostController::startSound(Run& run, const ShareTarget& target) {
    // Sound is optional: without a factory, or when it gives nothing, the run goes on with
    // pictures alone.
    if (!deps_.makeSound) return;
    run.sound = deps_.makeSound([&run](const std::vector<uint8_t>& packet, double timestamp) {
        run.session->sendAudio(packet.data(), packet.size(), timestamp);
    });
    if (!run.sound) return;
    run.sound->setSoundOn(true);
    // The sound follows the process behind the shared source, and is aimed before it starts.
    run.sound->setTarget(run.sources->targetProcess(target));
    run.sound->start();
    // Comes last, so the phone's sound messages reach only a sound that has been set up and
    // started.
    run.soundSlot.set(run.sound.get());
}

void HostController::followViewer(Run& run) {
    // Both the tick and the session's video-open callback come here; the lock keeps the sources
    // and the pipeline switching together.
    std::lock_guard lock(run.watchMutex);
    const bool watched = run.session->videoOpen();
    // Capture and encoder start while the viewer connects, so that the first key frame is ready when
    // the track opens rather than begun then; nothing is sent before.
    const bool capture = watched || run.session->viewerConnecting();
    if (watched && !run.watched) logLine("host: a viewer watches");
    run.watched = watched;
    // Acts on changes only. A viewer who starts connecting turns capture on, the track opening
    // changes nothing here, and the viewer leaving turns it off.
    if (capture == run.capturing) return;
    run.capturing = capture;
    run.sources->setActive(capture);
    run.pipeline->setActive(capture);
    logLine(capture ? "host: a viewer comes: capturing" : "host: nobody watches: capture paused");
}

void HostController::checkSource(Run& run) {
    // Capture follows the pipeline's current frame rate, refreshed on every tick.
    run.sources->setFrameRate(run.pipeline->frameRate());
    if (!run.sources->sourceGone()) return;
    // The last picture must not stand in for a window that is no longer there.
    const std::string name = run.sources->currentName();
    run.sources->clearTarget();
    run.pipeline->dropPictures();
    run.hint = "\u201c" + name + "\u201d is gone. Pick what to share.";
    logLine("host: " + run.hint);
}

void HostController::tick(Run& run) {
    const auto now = deps_.time.now();
    auto next = takePendingSwitch();
    if (restoreRequested_.exchange(false)) run.sources->restore();
    // When the switch fails, the hint, the sound's target and what the phone was told all stay as
    // they were. A successful one asks for a key frame, so the viewer need not wait for the new
    // picture.
    if (next && run.sources->switchTo(*next)) {
        run.hint.clear();
        if (run.sound) run.sound->setTarget(run.sources->targetProcess(*next));
        run.pipeline->requestKeyframe();
        run.session->sendControl({{"t", "source"}, {"name", next->displayName}});
    }
    followViewer(run);
    checkSource(run);

    HostSession& session = *run.session;
    HostStatus status;
    status.running = true;
    status.connected = session.connected();
    status.viewer = session.viewer();
    status.viewerDevice = session.viewerDevice();
    status.path = status.connected ? session.path() : std::string();
    status.channelSession = run.channelSession;
    status.shareName = run.sources->currentName();
    status.hint = run.hint;
    status.minimized = run.sources->isMinimized();
    // Without a connection there is no round trip to show, and -1 stands for that.
    status.rttMs = status.connected ? session.rttMs() : -1;
    status.allowControl = controlAllowed_;
    status.framesEncoded = run.pipeline->framesEncoded();
    status.inputEvents = run.injector ? run.injector->inputCount() : 0;
    status.builds = session.builds();
    if (deps_.powerTimer) {
        const auto pending = deps_.powerTimer->pending();
        status.powerPending = pending.action;
        status.powerSecondsLeft = pending.secondsLeft;
    }
    // Measured over at least a second: 45 more frames in 1.5 s give 30. Between measurements the
    // last value is shown again.
    if (now - run.fpsSince >= std::chrono::seconds(1)) {
        const double seconds = std::chrono::duration<double>(now - run.fpsSince).count();
        run.fps = double(status.framesEncoded - run.fpsFrames) / seconds;
        run.fpsSince = now;
        run.fpsFrames = status.framesEncoded;
    }
    status.fps = run.fps;
    // Any change of the count is dated to this tick. With the last change seen at 10 s, the PC
    // counts as controlled until just before 13 s.
    if (status.inputEvents != run.lastInputCount) {
        run.lastInputCount = status.inputEvents;
        run.lastInput = now;
    }
    status.controlled =
        status.connected && status.allowControl && run.lastInput && now - *run.lastInput < kControlledFor;
    publish(status);

    // The build count changes when the session makes a new peer, so everything remembered as told
    // is reset.
    if (status.builds != run.lastBuilds) {
        // A new peer knows nothing yet.
        run.lastBuilds = status.builds;
        run.reportedControl = true;
        run.reportedMinimized = false;
        run.reportedHint.clear();
        run.cursor.reset();
        run.reports->newPeer();
    }
    if (status.connected) {
        if (run.injector) {
            const PointerPosition pointer = run.injector->pointerPosition();
            // The position is noted as sent only when the send succeeded, so a failed one is tried
            // again on the next tick. The reports below keep to the same rule.
            if (const auto message = run.cursor.messageFor(pointer); message && session.sendControl(*message))
                run.cursor.sent(pointer);
        }
        if (status.minimized != run.reportedMinimized &&
            session.sendControl({{"t", "minimized"}, {"on", status.minimized}}))
            run.reportedMinimized = status.minimized;
        // The viewer's page shows why there is no picture; a picked source is told by "source".
        if (run.hint != run.reportedHint &&
            (run.hint.empty() || session.sendControl({{"t", "unshared"}, {"text", run.hint}})))
            run.reportedHint = run.hint;
        if (status.allowControl != run.reportedControl &&
            session.sendControl({{"t", "info"}, {"control", status.allowControl}}))
            run.reportedControl = status.allowControl;
        run.reports->tick(now, [&session](const json& message) { return session.sendControl(message); });
    }
    // Runs without a viewer too, and is told whether control and the connection are on.
    run.clipboard->checkChange(run.clipboardSeen, status.allowControl, status.connected,
                               [&session](const json& message) { return session.sendControl(message); });
}

}  // namespace kavri_host
