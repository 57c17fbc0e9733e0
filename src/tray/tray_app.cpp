/*
 * Decides when this PC shares and keeps the view in step with the host. Calls from the desktop,
 * the phone and the account edit state_, save changed settings and often end in refresh, which
 * takes one host snapshot through the retry, keep-awake, naming and event steps before it reaches
 * the pages, the icon and the banner. create comes first, because it loads the settings and the
 * device that later calls rely on. Sign-in runs on workers that post their results back to the
 * main loop, and quit turns later refreshes into no-ops.
 */
#include "tray/tray_app.h"

#include "app/log.h"
#include "media/share_listing.h"

namespace kavri_host::tray {

namespace {

constexpr const char* kSignInHint = "Sign in to your Kavri account (Settings) to open this PC from your phone.";
constexpr std::size_t kTooltipLength = 127;

std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For "/home/u/Downloads/Phone/a.txt" this gives "Phone". A bare name or a file directly under "/"
// gives an empty string.
std::string parentFolderName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "";
    return lastComponent(path.substr(0, slash));
}

}  // namespace

TrayApp::TrayApp(TrayServices services, SharingHost& host, TrayView& view)
    : services_(std::move(services)), host_(host), view_(view), bridge_(*this) {
    state_.computerName = services_.computerName.empty() ? "This PC" : services_.computerName;
}

TrayApp::~TrayApp() {
    bridge_.stopWorker();
    for (const auto& cancel : workerCancels_) *cancel = true;
    // Workers post through this, so they have to end while the members still exist; destroying a
    // std::thread that is still joinable would also terminate the program.
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

// The closure holds a raw this, and the weak_ptr expires together with alive_, so the work runs
// only while that pointer is valid.
void TrayApp::postToMain(std::function<void(TrayApp&)> work) {
    services_.loop->post([alive = std::weak_ptr<int>(alive_), this, work = std::move(work)] {
        // Checked on the main thread, where the tray is destroyed too.
        if (alive.lock()) work(*this);
    });
}

void TrayApp::create(bool startHidden) {
    state_.settings = services_.loadSettings();
    loadDevice();
    if (state_.settings.shareOnStart && sourceChosen()) startSharing();
    refresh();
    if (!startHidden) view_.showSettingsWindow();
}

bool TrayApp::sourceChosen() const {
    return state_.settings.shareScreen || !state_.settings.windowTitle.empty();
}

void TrayApp::save() { services_.saveSettings(state_.settings); }

// A device counts as in use only when both keys are saved and unprotect returns a non-empty
// credential; otherwise the host is told there is none, though the saved keys stay. The host also
// gets the pcName_ slot that takePcName reads.
void TrayApp::loadDevice() {
    const Settings& settings = state_.settings;
    device_ = {};
    if (!settings.deviceId.empty() && !settings.deviceCredential.empty()) {
        const std::string clear = services_.unprotect(settings.deviceCredential);
        if (!clear.empty()) device_ = {settings.deviceId, clear};
    }
    state_.deviceInUse = !device_.id.empty();
    host_.useDevice(state_.deviceInUse ? std::optional<DeviceIdentity>(device_) : std::nullopt, pcName_);
}

void TrayApp::startSharing() {
    state_.hint.clear();
    if (!state_.deviceInUse) {
        state_.hint = kSignInHint;
        return;
    }
    const Settings& settings = state_.settings;
    const auto target = findSavedTarget(*services_.desktop, settings, view_.settingsWindow());
    if (!target) {
        // A missing window never falls back to sharing the whole screen.
        if (!settings.shareScreen) state_.hint = pickWindowHint(settings.windowTitle);
        return;
    }
    Options options;
    options.sessionId = settings.sessionId;
    options.allowControl = settings.allowControl;
    state_.shareName = target->displayName;
    host_.start(options, *target);
    state_.sharing = true;
    // Once started, sharing becomes the saved wish: create resumes from it, and retryIfDue tries
    // again while it is set.
    if (!state_.settings.shareOnStart) {
        state_.settings.shareOnStart = true;
        save();
    }
    logLine("tray: sharing " + state_.shareName);
    addEvent("Sharing " + state_.shareName);
}

// byUser decides whether the stop lasts. True clears shareOnStart, so neither retryIfDue nor the
// next create starts again; false leaves it as it is. The event is written only if sharing was on,
// so a repeated stop adds none.
void TrayApp::stopSharing(bool byUser) {
    host_.stop();
    view_.showBanner(false, "");
    if (state_.sharing) addEvent("Sharing stopped");
    state_.sharing = false;
    if (byUser && state_.settings.shareOnStart) {
        state_.settings.shareOnStart = false;
        save();
    }
    refresh();
}

// Starts again if sharing was on, or if it is wanted and a device and a source are there. The host
// is stopped directly, not through stopSharing, so no "Sharing stopped" event appears and
// shareOnStart is not cleared.
void TrayApp::restartSharing() {
    if (state_.sharing || (state_.deviceInUse && state_.settings.shareOnStart && sourceChosen())) {
        host_.stop();
        state_.sharing = false;
        startSharing();
    }
    bridge_.forgetLink();
    refresh();
}

void TrayApp::refresh() {
    if (quitting_) return;
    const HostStatus status = host_.status();
    // A session id reported by the host is saved so that the next startSharing passes it in the
    // options. An empty id never overwrites the saved one.
    if (!status.channelSession.empty() && status.channelSession != state_.settings.sessionId) {
        state_.settings.sessionId = status.channelSession;
        save();
    }
    retryIfDue(status);
    updateKeepAwake(status);
    takePcName();
    followEdges(status);
    state_.autostart = services_.autostartEnabled ? services_.autostartEnabled() : false;
    bridge_.push(status);
    updateIcon(status);
    view_.showBanner(status.controlled, status.viewerDevice);
}

// The first refresh that finds wanted sharing down only arms the deadline; one at or after it
// starts sharing. Down at 12:00:00 means a try from 12:00:10 on. The deadline is cleared before
// the try, so if the host is still down at the next refresh, another ten seconds begin. A running
// host or a withdrawn wish disarms it.
void TrayApp::retryIfDue(const HostStatus& status) {
    if (!state_.settings.shareOnStart || !sourceChosen() || status.running) {
        retryDeadline_.reset();
        return;
    }
    const auto now = services_.now();
    if (!retryDeadline_) {
        retryDeadline_ = now + kRetryDelay;
    } else if (now >= *retryDeadline_) {
        retryDeadline_.reset();
        logLine("tray: trying to share again");
        startSharing();
    }
}

void TrayApp::updateKeepAwake(const HostStatus& status) {
    const std::pair<bool, bool> wanted{state_.settings.keepAwake && status.running,
                                       state_.settings.keepAwake && status.connected};
    // Compares with what was last asked for, not with what succeeded, so a failed request is
    // repeated only when the wish changes.
    if (wanted == awake_) return;
    awake_ = wanted;
    if (!services_.keepAwake) return;
    const std::string failed = services_.keepAwake->set(wanted.first, wanted.second);
    // Once per kind of failure, not at every change.
    if (!failed.empty() && failed != keepAwakeFailure_) logLine("tray: cannot keep awake through " + failed);
    keepAwakeFailure_ = failed;
}

void TrayApp::takePcName() {
    const std::string name = pcName_->take();
    if (name.empty() || name == state_.settings.deviceName || !state_.deviceInUse) return;
    state_.settings.deviceName = name;
    save();
    addEvent("This PC is now called " + name);
}

void TrayApp::followEdges(const HostStatus& status) {
    // An alias of previous_, which is why previous_ is assigned last: any earlier, both sides
    // would be equal and no edge would show.
    const HostStatus& before = previous_;
    const std::string viewer = viewerName(status);
    if (status.connected && !before.connected) {
        addEvent(viewer + " connected" + (status.path.empty() ? "" : " (" + status.path + ")"));
        if (state_.settings.notifyConnect)
            notify(viewer + (state_.settings.allowControl ? " can now see and control this PC." : " can now see this PC."));
    }
    if (!status.connected && before.connected) {
        // The name comes from the old snapshot, because the new one may no longer carry it.
        addEvent(viewerName(before) + " disconnected");
        state_.phones[viewerName(before)] = "Today " + services_.clockText();
    }
    if (status.controlled && !before.controlled) addEvent(viewer + " took control");
    if (!status.running && before.running && !status.error.empty()) addEvent("Stopped: " + status.error);
    if (status.connected) state_.phones[viewer] = "Now";
    previous_ = status;
}

void TrayApp::updateIcon(const HostStatus& status) {
    const int icon = iconIndex(status);
    const std::string tooltip =
        cutCodePoints("Kavri Host: " + statusText(status, state_.sharing, state_.hint, state_.shareName), kTooltipLength);
    // icon_ starts at -1, which iconIndex never returns, so the first refresh always reaches the
    // view.
    if (icon == icon_ && tooltip == tooltip_) return;
    icon_ = icon;
    tooltip_ = tooltip;
    view_.setTrayIcon(icon, tooltip);
}

void TrayApp::quit() {
    if (quitting_) return;
    // Set before anything is torn down, so a refresh set off by the steps below returns at once
    // and a second quit does nothing.
    quitting_ = true;
    bridge_.stopWorker();
    host_.stop();
    view_.showBanner(false, "");
    view_.hideFlyout();
    if (services_.keepAwake) services_.keepAwake->set(false, false);
    logLine("tray: quit");
    view_.close();
}

void TrayApp::addEvent(const std::string& text) {
    logLine("tray: event " + forLog(text));
    state_.events.push_back({services_.clockText(), text});
    while (state_.events.size() > kMaxEvents) state_.events.pop_front();
}

void TrayApp::notify(const std::string& text) { view_.notify(text); }

void TrayApp::setAllowControl(bool allowed) {
    if (state_.settings.allowControl == allowed) return;
    state_.settings.allowControl = allowed;
    save();
    host_.setControlAllowed(allowed);
    addEvent(allowed ? "Phone control allowed" : "View only: phone input is ignored");
    refresh();
}

// Only the fields of the chosen kind are overwritten, so after a screen is picked the last window
// title stays saved; shareScreen tells which of them applies.
void TrayApp::setShareTarget(const ShareTarget& target) {
    Settings& settings = state_.settings;
    settings.shareScreen = target.monitor.has_value();
    if (settings.shareScreen) {
        settings.monitorDevice = target.monitorDevice;
    } else {
        settings.windowTitle = target.windowTitle;
        settings.windowExe = target.windowExe;
    }
    save();
    state_.shareName = target.displayName;
}

void TrayApp::copyViewerLink() {
    if (!state_.deviceInUse) return;
    const std::string link = services_.viewerLink(state_.settings.deviceId);
    if (!link.empty()) view_.copyText(link);
}

// Takes effect at the next refresh, where updateKeepAwake compares the wish.
void TrayApp::setKeepAwake(bool on) {
    state_.settings.keepAwake = on;
    save();
}

void TrayApp::setNotifyConnect(bool on) {
    state_.settings.notifyConnect = on;
    save();
}

void TrayApp::setAutostart(bool on) {
    if (services_.setAutostart) services_.setAutostart(on);
}

void TrayApp::settingsWindowClosed() {
    if (!closedOnce_ && state_.sharing) notify("Still sharing. Kavri Host is in the tray.");
    closedOnce_ = true;
}

void TrayApp::stopHotKey() {
    stopSharing(true);
    notify("Sharing stopped.");
}

void TrayApp::systemShuttingDown() {
    // Not the user's choice: sharing resumes at the next start.
    stopSharing(false);
}

void TrayApp::controlRequested(bool allowed) {
    // The tray is the file's only writer while it runs: the request is saved here, with the rest.
    if (state_.settings.allowControl == allowed) {
        // setAllowControl returns early for an unchanged value, so the host is told directly here.
        host_.setControlAllowed(allowed);
        return;
    }
    setAllowControl(allowed);
}

void TrayApp::accountChangedOutside() {
    std::optional<Settings> keys;
    if (services_.takeAccountRequest) keys = services_.takeAccountRequest();
    if (!keys) keys = services_.loadSettings();
    if (keys->deviceId == state_.settings.deviceId && keys->deviceCredential == state_.settings.deviceCredential &&
        keys->accountName == state_.settings.accountName && keys->deviceName == state_.settings.deviceName) {
        return;
    }
    copyAccountKeys(*keys, state_.settings);
    save();
    loadDevice();
    restartSharing();
}

void TrayApp::shareTargetChangedByPhone(const ShareTarget& target) {
    setShareTarget(target);
    addEvent("Your phone switched to " + target.displayName);
    refresh();
}

void TrayApp::fileReceived(const std::string& path) {
    addEvent("Received " + lastComponent(path) + " in Downloads/" + parentFolderName(path));
    refresh();
}

void TrayApp::fileSendEnded(const std::string& text) {
    addEvent(text);
    refresh();
}

// Each attempt gets a flag of its own. Setting the old one makes linkFinished drop a late answer
// from the previous attempt, and the fresh flag leaves the new attempt unaffected.
CancelFlag TrayApp::beginSignIn(const std::string& method) {
    if (signInCancel_) *signInCancel_ = true;
    signInCancel_ = std::make_shared<std::atomic<bool>>(false);
    state_.signIn = {method, "", "", ""};
    refresh();
    return signInCancel_;
}

void TrayApp::runWorker(std::function<void()> work) {
    if (services_.runWorker) {
        services_.runWorker(std::move(work));
        return;
    }
    // Finished workers are joined here; the rest when the tray ends, after their attempts are
    // cancelled, so none outlives what it posts to.
    workers_.emplace_back(std::move(work));
}

void TrayApp::signInWithBrowser(const std::string& pcName) {
    CancelFlag cancel = beginSignIn("google");
    workerCancels_.push_back(cancel);
    auto post = [this](std::function<void(TrayApp&)> work) { postToMain(std::move(work)); };
    // The worker holds its own shared pointers and flag, and whatever changes state_ is posted.
    // The qualified name inside is needed: unqualified, it would find this member function.
    runWorker([service = services_.account, links = services_.links, pcName, cancel, post] {
        LinkResult result = kavri_host::signInWithBrowser(*service, pcName, cancel, [&](const SignInStart& start) {
            post([url = start.url, code = start.userCode](TrayApp& app) { app.browserSignInShown(url, code); });
            if (links) links->open(start.url);
        });
        result.cancelled = cancel;
        post([result](TrayApp& app) { app.linkFinished(result); });
    });
}

void TrayApp::signInWithPassword(const std::string& email, const std::string& password, const std::string& pcName) {
    CancelFlag cancel = beginSignIn("password");
    auto post = [this](std::function<void(TrayApp&)> work) { postToMain(std::move(work)); };
    runWorker([service = services_.account, email, password, pcName, cancel, post] {
        LinkResult result = kavri_host::signInWithPassword(*service, email, password, pcName);
        result.cancelled = cancel;
        post([result](TrayApp& app) { app.linkFinished(result); });
    });
}

void TrayApp::browserSignInShown(const std::string& url, const std::string& code) {
    // An empty method means the attempt was cancelled or is over, so a code that arrives late is
    // ignored.
    if (state_.signIn.method.empty()) return;
    state_.signIn.url = url;
    state_.signIn.code = code;
    refresh();
}

void TrayApp::cancelSignIn() {
    if (signInCancel_) *signInCancel_ = true;
    state_.signIn.method.clear();
    state_.signIn.url.clear();
    state_.signIn.code.clear();
    refresh();
}

void TrayApp::linkFinished(const LinkResult& result) {
    // A cancelled attempt must leave state_.signIn alone, since that may already belong to a newer
    // attempt.
    if (result.cancelled && *result.cancelled) return;
    state_.signIn.method.clear();
    state_.signIn.url.clear();
    state_.signIn.code.clear();
    if (!result.ok) {
        state_.signIn.error = result.error;
        if (!result.error.empty()) addEvent("Could not link this PC: " + result.error);
        refresh();
        return;
    }
    state_.signIn.error.clear();
    Settings& settings = state_.settings;
    settings.deviceId = result.deviceId;
    // The settings get only the protected form, which loadDevice below turns back with unprotect.
    // restartSharing comes last because startSharing checks the device that loadDevice sets.
    settings.deviceCredential = services_.protect(result.credential);
    settings.accountName = result.accountName;
    settings.deviceName = result.deviceName;
    save();
    loadDevice();
    addEvent("This PC is linked to " + (result.accountName.empty() ? std::string("your") : result.accountName + "'s") +
             " Kavri account");
    restartSharing();
}

void TrayApp::signOut() {
    Settings& settings = state_.settings;
    settings.deviceId.clear();
    settings.deviceCredential.clear();
    settings.accountName.clear();
    settings.deviceName.clear();
    save();
    loadDevice();
    addEvent("This PC is no longer linked to a Kavri account");
    // With the device gone, restartSharing stops the host and startSharing ends at the sign-in
    // hint. The chosen source and shareOnStart are kept, so linking again can resume sharing.
    if (state_.sharing) restartSharing();
}

void TrayApp::openSignInPage() {
    if (!state_.signIn.url.empty() && services_.links) services_.links->open(state_.signIn.url);
}

void TrayApp::openAccountPage() {
    if (services_.links) services_.links->open(services_.accountPageUrl);
}

}  // namespace kavri_host::tray
