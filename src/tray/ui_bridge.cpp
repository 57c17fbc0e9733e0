/*
 * Turns the messages of the two pages into calls on the tray app, and sends the pages what they
 * show. handle() passes a message to dispatch(), whose result says whether the app is to refresh;
 * push() sends the state and, at a slower pace, the preview picture. listSources() posts the
 * screens and windows at once and leaves their thumbnails to a worker thread, which hands each
 * picture back to the main thread. pick() accepts window ids only from the latest listing, which
 * is kept in windows_ for it.
 */
#include "tray/ui_bridge.h"

#include "tray/tray_app.h"

#include "app/log.h"

namespace kavri_host::tray {

namespace {

std::string stringMember(const nlohmann::json& message, const char* name) {
    const auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member of the wrong type counts as absent.
bool boolMember(const nlohmann::json& message, const char* name, bool fallback) {
    const auto it = message.find(name);
    return it != message.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Cuts the last extension: "editor.exe" becomes "editor" and "a.b.c" becomes "a.b". A name whose
// only dot comes first, such as ".tool", stays whole, as nothing would be left of it.
std::string programName(const std::string& executable) {
    const auto dot = executable.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? executable : executable.substr(0, dot);
}

std::string fileName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

UiBridge::UiBridge(TrayApp& app) : app_(app) {}

UiBridge::~UiBridge() { stopWorker(); }

// The worker looks at the flag between pictures, so the join waits for the picture in progress at
// most. Without a worker both tests fail and nothing happens. The destructor depends on this,
// because destroying a std::thread that is still joinable ends the program.
void UiBridge::stopWorker() {
    if (workerCancel_) *workerCancel_ = true;
    if (worker_.joinable()) worker_.join();
}

void UiBridge::finishWorker() {
    if (worker_.joinable()) worker_.join();
}

void UiBridge::postBoth(const nlohmann::json& message) {
    app_.view().post(Page::Settings, message);
    app_.view().post(Page::Flyout, message);
}

// push() compares the link with this text, so once it is cleared a non-empty link counts as new
// and its QR rows are made again.
void UiBridge::forgetLink() { rememberedLink_.clear(); }

// Works on a copy, so the link and the QR rows added here do not end up in the app's own state.
// The rows are kept between pushes and made again only when the link differs from the remembered
// one.
void UiBridge::push(const HostStatus& status) {
    TrayState shown = app_.state();
    shown.link = shown.deviceInUse ? app_.services().viewerLink(shown.settings.deviceId) : std::string();
    if (shown.link != rememberedLink_) {
        rememberedLink_ = shown.link;
        qr_ = qrRows(shown.link);
    }
    shown.qr = qr_;
    postBoth(stateMessage(shown, status));
    pushPreview(status);
}

void UiBridge::pushPreview(const HostStatus& status) {
    if (!status.running) return;
    const auto now = app_.services().now();
    // With pushes 500 ms apart, the one at 500 ms is within the 900 ms interval and returns, and
    // the one at 1000 ms looks again. The time is noted before the picture is fetched, so an empty
    // or unchanged picture uses up the interval too.
    if (previewCheckedAt_ && now - *previewCheckedAt_ < kPreviewInterval) return;
    previewCheckedAt_ = now;
    std::string picture = app_.host().preview();
    if (picture.empty() || picture == lastPreview_) return;
    lastPreview_ = std::move(picture);
    postBoth({{"type", "preview"}, {"src", lastPreview_}});
}

void UiBridge::handle(const nlohmann::json& message) {
    if (!message.is_object()) return;
    if (dispatch(stringMember(message, "cmd"), message)) app_.refresh();
}

bool UiBridge::dispatch(const std::string& command, const nlohmann::json& message) {
    TrayApp& app = app_;
    if (command == "ready") {
        // A page that has just loaded has no picture yet. Forgetting the last one and its time
        // lets the next push send it even if it is unchanged.
        lastPreview_.clear();
        previewCheckedAt_.reset();
    } else if (command == "listWindows") {
        listSources();
    } else if (command == "pick") {
        pick(stringMember(message, "id"));
    } else if (command == "start") {
        app.startSharing();
    } else if (command == "stop") {
        app.stopSharing(true);
    } else if (command == "copyLink") {
        app.copyViewerLink();
    } else if (command == "allowControl") {
        app.setAllowControl(boolMember(message, "on", true));
    } else if (command == "restore") {
        app.host().requestRestore();
    } else if (command == "sendFile") {
        // The files arrive later, when handle() has long refreshed, so sendFiles() does its own
        // refresh.
        app.view().chooseFiles([&app](std::vector<std::string> paths) {
            app.bridge().sendFiles(paths);
        });
    } else if (command == "sendDropped") {
        std::vector<std::string> paths;
        const auto files = message.find("files");
        if (files != message.end() && files->is_array())
            for (const auto& file : *files)
                if (file.is_string()) paths.push_back(file.get<std::string>());
        sendFiles(paths);
        return false;  // sending refreshes when it did something
    } else if (command == "signInGoogle") {
        app.signInWithBrowser(stringMember(message, "pcName"));
    } else if (command == "signInPassword") {
        app.signInWithPassword(stringMember(message, "email"), stringMember(message, "password"),
                               stringMember(message, "pcName"));
    } else if (command == "signInReopen") {
        app.openSignInPage();
    } else if (command == "signInCancel") {
        app.cancelSignIn();
    } else if (command == "accountPage") {
        app.openAccountPage();
    } else if (command == "unlink") {
        app.signOut();
    } else if (command == "autostart") {
        app.setAutostart(boolMember(message, "on", false));
    } else if (command == "keepAwake") {
        app.setKeepAwake(boolMember(message, "on", true));
    } else if (command == "notifyConnect") {
        app.setNotifyConnect(boolMember(message, "on", true));
    } else if (command == "cancelPower") {
        app.host().cancelPowerTimer();
        app.addEvent("Timed power action cancelled");
    } else if (command == "openMain") {
        app.view().showSettingsWindow();
    } else if (command == "changeWindow") {
        app.view().showSettingsWindow();
        app.view().post(Page::Settings, {{"type", "openPicker"}});
    } else if (command == "closeFlyout") {
        app.view().hideFlyout();
    } else if (command == "quit") {
        app.quit();
        return false;
    } else {
        return false;
    }
    return true;
}

void UiBridge::listSources() {
    auto& desktop = *app_.services().desktop;
    const std::vector<WindowSource> windows = listWindows(desktop, app_.view().settingsWindow());
    // Rebuilt with each listing. The key is the handle as decimal text, the same id the page sends
    // back to pick().
    windows_.clear();
    nlohmann::json list = nlohmann::json::array();
    for (const MonitorSource& monitor : listMonitors(desktop))
        list.push_back({{"id", monitor.id}, {"title", monitor.label}, {"detail", monitor.detail}});
    for (const WindowSource& window : windows) {
        const std::string id = std::to_string(window.handle);
        windows_[id] = window;
        list.push_back({{"id", id}, {"title", window.title},
                        {"detail", window.minimized ? std::string("Minimized") : programName(window.executable)}});
    }
    logLine("tray: sources listed: " + std::to_string(list.size()));
    postBoth({{"type", "windows"}, {"list", std::move(list)}});

    // A newer listing makes the older thumbnails pointless.
    stopWorker();
    workerCancel_ = std::make_shared<std::atomic<bool>>(false);
    // The worker gets its own copy of the window list, because windows_ is rebuilt on the main
    // thread while an older worker may still be running. The app is held by reference only, which
    // works because the bridge's destructor joins the thread. The pages are reached through
    // postToMain(), not from this thread.
    worker_ = std::thread([cancel = workerCancel_, desktop = app_.services().desktop,
                           grabbers = app_.services().grabbers, windows, &app = app_] {
        const auto send = [&](const std::string& id, std::string thumb) {
            if (*cancel) return;
            app.postToMain([id, thumb = std::move(thumb)](TrayApp& tray) {
                const nlohmann::json message = {{"type", "thumb"}, {"id", id}, {"thumb", thumb}};
                tray.view().post(Page::Settings, message);
                tray.view().post(Page::Flyout, message);
            });
        };
        for (const MonitorSource& monitor : listMonitors(*desktop)) {
            if (*cancel) return;
            send(monitor.id, monitorThumbnail(*grabbers, monitor.monitor, kThumbnailWidth));
        }
        for (const WindowSource& window : windows) {
            if (*cancel) return;
            std::string thumb = windowThumbnail(*desktop, *grabbers, window.handle, kThumbnailWidth);
            if (!thumb.empty()) send(std::to_string(window.handle), std::move(thumb));
        }
    });
}

void UiBridge::pick(const std::string& id) {
    std::optional<ShareTarget> target;
    // Window ids are plain numbers, so the prefix tells the two kinds apart. Screens are looked up
    // afresh and windows in the last listing; an id found in neither leaves target empty, and the
    // pick is dropped.
    if (id.size() >= 6 && id.starts_with("screen")) {
        if (const auto monitor = findMonitorById(*app_.services().desktop, id)) target = monitorTarget(*monitor);
    } else if (const auto it = windows_.find(id); it != windows_.end()) {
        target = windowTarget(it->second);
    }
    if (!target) return;
    app_.setShareTarget(*target);
    // A running engine changes its source in place. When sharing is off, or is on without the
    // engine running, a start is made instead, with the target already stored above.
    if (app_.state().sharing && app_.host().status().running) {
        app_.host().switchSource(*target);
        app_.addEvent("Switched to " + target->displayName);
    } else {
        app_.startSharing();
    }
}

// Three paths of which one is a folder leave two files, reported as "Sending 2 files to the
// phone". The first file the host refuses ends the loop with a hint instead, and files it accepted
// before are not taken back. With no regular file at all there is neither an event nor a refresh.
void UiBridge::sendFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths)
        if (app_.services().isRegularFile(path)) files.push_back(path);
    if (files.empty()) return;
    for (const auto& file : files) {
        if (!app_.host().sendFile(file)) {
            app_.addEvent("Open this PC on your phone first, then send the file");
            app_.refresh();
            return;
        }
    }
    app_.addEvent(files.size() == 1 ? "Sending " + fileName(files.front()) + " to the phone"
                                    : "Sending " + std::to_string(files.size()) + " files to the phone");
    app_.refresh();
}

}  // namespace kavri_host::tray
