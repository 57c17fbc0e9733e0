/*
 * Assembles the tray on a desktop and ties its parts to one main loop. The constructor builds the
 * view and the host with callbacks that look up the app when they run; create() then makes the
 * app, the refresh timer, the stop key and the shutdown watch. Clicks and page messages go from
 * the view to the app directly, while events from the host are posted to the main loop first.
 * Teardown runs the other way round, because the app uses the host and the view, and the host asks
 * the view for its settings window.
 */
#include "tray/tray_program.h"

#include "app/deployment.h"
#include "app/log.h"
#include "app/settings.h"
#include "cloud/account_client.h"
#include "host/host_controller.h"
#include "platform/files.h"
#include "platform/hot_key.h"
#include "platform/keep_awake.h"
#include "platform/paths.h"
#include "platform/session_end.h"
#include "tray/autostart.h"
#include "tray/controller_sharing_host.h"
#include "tray/gtk_session.h"
#include "tray/gtk_tray_view.h"
#include "tray/tray_app.h"

#include <glib.h>

#include <ctime>
#include <mutex>

namespace kavri_host {
namespace {

using tray::TrayApp;

// The desktop is used from the main thread and the thumbnail worker; one X connection, one caller at a time.
class SerialDesktop final : public platform::Desktop {
public:
    explicit SerialDesktop(std::unique_ptr<platform::Desktop> inner) : inner_(std::move(inner)) {}
    // Each call takes the lock for itself, so two calls in a row are not one step: a window
    // returned by windows() can be gone when windowRect() asks about it.
    std::vector<platform::Monitor> monitors() override {
        std::lock_guard lock(mutex_);
        return inner_->monitors();
    }
    std::vector<platform::WindowInfo> windows() override {
        std::lock_guard lock(mutex_);
        return inner_->windows();
    }
    std::optional<platform::Rect> windowRect(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        return inner_->windowRect(window);
    }
    bool isMinimized(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        return inner_->isMinimized(window);
    }
    bool activate(platform::WindowHandle window) override {
        std::lock_guard lock(mutex_);
        return inner_->activate(window);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<platform::Desktop> inner_;
};

// Local time as hours and minutes, such as 09:05. The five characters and their terminator fit the
// 8 bytes, and localtime_r fills our own struct instead of one shared between threads.
std::string localClock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

class TrayProgram final : public AppContent {
public:
    static constexpr guint kRefreshMs = 500;

    TrayProgram(platform::MainLoop& loop, std::unique_ptr<platform::Desktop> desktop) : loop_(loop) {
        tray::GtkTrayView::Events events;
        // The view exists before create() has made the app and outlives it at the end, so the
        // callbacks that need the app test it each time they run.
        events.message = [this](const nlohmann::json& message) {
            if (app_) app_->bridge().handle(message);
        };
        events.settingsClosed = [this] {
            if (app_) app_->settingsWindowClosed();
        };
        events.toggleSharing = [this] {
            if (!app_) return;
            if (app_->state().sharing) app_->stopSharing(true);
            else app_->startSharing();
            app_->refresh();
        };
        events.quit = [this] {
            if (app_) app_->quit();
        };
        events.stopFromBanner = [this] {
            if (app_) app_->stopSharing(true);
        };
        events.closed = [this] { loop_.quit(); };
        view_ = std::make_unique<tray::GtkTrayView>(std::make_shared<WebViewEnvironment>(), std::move(events));

        HostDependencies dependencies = defaultHostDependencies();
        // Copied out here because dependencies is moved into the host below; the app gets the same
        // objects through services().
        grabbers_ = dependencies.grabbers;
        links_ = dependencies.links;
        // The host's threads reach the tray only through the main loop.
        HostController::Hooks hostEvents;
        hostEvents.onShareTargetChanged = [this](const ShareTarget& target) {
            post([target](TrayApp& app) { app.shareTargetChangedByPhone(target); });
        };
        hostEvents.onFileReceived = [this](const std::string& path, uint64_t) {
            post([path](TrayApp& app) { app.fileReceived(path); });
        };
        hostEvents.onFileSent = [this](const std::string& name, bool ok, const std::string& reason) {
            // The text is put together before posting, so the queued work carries a finished
            // string and no reference to the arguments.
            post([text = tray::fileSentText(name, ok, reason)](TrayApp& app) { app.fileSendEnded(text); });
        };
        host_ = std::make_unique<tray::ControllerSharingHost>(std::move(dependencies), accountServiceUrl(),
                                                              std::move(hostEvents),
                                                              [this] { return view_->settingsWindow(); });
        desktop_ = std::make_shared<SerialDesktop>(std::move(desktop));
    }

    ~TrayProgram() override {
        // The tick, the stop key and the shutdown watch use app_ without a test, so they end
        // before the app does. The app, the host and the view follow in this order, since each can
        // still call the next. After a failed create() timer_ is 0 and app_ is null, and their
        // steps are skipped.
        if (timer_ != 0) g_source_remove(timer_);
        hotKey_.reset();
        sessionEnd_.reset();
        if (app_) app_->quit();
        app_.reset();
        host_.reset();
        view_.reset();
    }

    // Runs once, right after construction; show(), quit() and the other overrides that use app_
    // rely on a true result. Only a view that cannot be made counts as failure: without the stop
    // key or the shutdown watch the tray runs on and logs the reason.
    bool create(bool startHidden) {
        if (!view_->create()) return false;
        app_ = std::make_unique<TrayApp>(services(), *host_, *view_);
        app_->create(startHidden);
        timer_ = g_timeout_add(kRefreshMs, &TrayProgram::onTick, this);
        std::string error;
        hotKey_ = platform::grabStopKey([this] { app_->stopHotKey(); }, error);
        if (!hotKey_) logLine("tray: no stop key (" + error + ")");
        sessionEnd_ = platform::watchSessionEnd([this] { app_->systemShuttingDown(); }, error);
        if (!sessionEnd_) logLine("tray: shutdowns go unnoticed (" + error + ")");
        logLine("tray: ready");
        return true;
    }

    void show() override { app_->view().showSettingsWindow(); }
    bool ownsSettings() const override { return true; }
    bool quit() override {
        app_->quit();
        // Also when the tray was quitting already and its windows are gone.
        loop_.quit();
        return true;
    }
    void setControlAllowed(bool allowed) override { app_->controlRequested(allowed); }
    void accountChanged() override { app_->accountChangedOutside(); }

private:
    static gboolean onTick(gpointer self) {
        static_cast<TrayProgram*>(self)->app_->refresh();
        return G_SOURCE_CONTINUE;
    }

    // Called from the host's hooks. app_ is tested when the work runs, not when it is posted,
    // because the main thread is the one that makes and drops the app.
    void post(std::function<void(TrayApp&)> work) {
        loop_.post([this, work = std::move(work)] {
            if (app_) work(*app_);
        });
    }

    tray::TrayServices services() {
        tray::TrayServices s;
        s.loop = &loop_;
        s.loadSettings = [] { return loadSettings(); };
        s.saveSettings = [](const Settings& settings) { return saveSettings(settings); };
        s.takeAccountRequest = [] { return takeAccountRequest(platform::runtimeDir()); };
        s.unprotect = unprotectCredential;
        s.protect = protectCredential;
        s.viewerLink = viewerLink;
        s.desktop = desktop_;
        s.grabbers = grabbers_;
        s.account = std::make_shared<AccountClient>(accountServiceUrl());
        s.links = links_;
        s.keepAwake = platform::makeKeepAwake();
        s.autostartEnabled = [] { return Autostart::forThisProgram().isEnabled(); };
        s.setAutostart = [](bool on) { Autostart::forThisProgram().set(on); };
        // A path without facts counts as not regular, so the bridge's sendFiles() leaves it out.
        s.isRegularFile = [](const std::string& path) {
            const auto facts = platform::pathFacts(path);
            return facts && facts->regular;
        };
        // A steady clock, so setting the PC's time does not stretch or cut the bridge's preview
        // interval.
        s.now = [] { return std::chrono::steady_clock::now(); };
        s.clockText = localClock;
        s.computerName = platform::hostName();
        s.accountPageUrl = serviceBaseUrl() + "/account/";
        return s;
    }

    platform::MainLoop& loop_;
    std::unique_ptr<tray::GtkTrayView> view_;
    std::unique_ptr<tray::ControllerSharingHost> host_;
    std::shared_ptr<platform::Desktop> desktop_;
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers_;
    std::shared_ptr<platform::LinkOpener> links_;
    std::unique_ptr<TrayApp> app_;
    std::unique_ptr<platform::HotKey> hotKey_;
    std::unique_ptr<platform::SessionEndWatcher> sessionEnd_;
    guint timer_ = 0;
};

}  // namespace

std::unique_ptr<AppContent> startTrayProgram(platform::MainLoop& loop, const CommandLine& line) {
    auto desktop = platform::openDesktop();
    if (!desktop || !gtkReady()) return nullptr;
    auto program = std::make_unique<TrayProgram>(loop, std::move(desktop));
    if (!program->create(line.tray)) return nullptr;
    return program;
}

}  // namespace kavri_host
