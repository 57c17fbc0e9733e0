#include "host/headless_sharing.h"

#include "app/log.h"
#include "app/deployment.h"
#include "app/settings.h"
#include "cloud/account_client.h"
#include "cloud/sign_in.h"
#include "host/host_controller.h"
#include "media/share_listing.h"

namespace kavri_host {
namespace {

// Keeps the source the phone picked for the next start. Runs on the main loop, like every other
// change of the settings, so that two changes never overwrite each other.
void saveShareTarget(const ShareTarget& target) {
    Settings settings = loadSettings();
    settings.shareScreen = target.monitor.has_value();
    settings.monitorDevice = target.monitorDevice;
    settings.windowTitle = target.windowTitle;
    settings.windowExe = target.windowExe;
    saveSettings(settings);
}

class HeadlessSharing final : public AppContent {
public:
    HeadlessSharing(platform::MainLoop& loop, HostController::Hooks hooks) : controller_(defaultHostDependencies()) {
        hooks.onShareTargetChanged = [&loop](const ShareTarget& target) {
            loop.post([target] { saveShareTarget(target); });
        };
        controller_.setHooks(std::move(hooks));
    }
    ~HeadlessSharing() override { controller_.stop(); }

    void setControlAllowed(bool allowed) override { controller_.setControlAllowed(allowed); }

    bool start() {
        auto desktop = platform::openDesktop();
        if (!desktop) {
            logLine("host: no display to share");
            return false;
        }
        Settings settings = loadSettings();
        // The source picked last time, else the primary monitor.
        std::optional<ShareTarget> target = findSavedTarget(*desktop, settings, 0);
        if (!target) {
            const auto monitors = listMonitors(*desktop);
            if (monitors.empty()) {
                logLine("host: no monitor to share");
                return false;
            }
            target = monitorTarget(monitors.front());
        }
        Options options;
        options.sessionId = settings.sessionId;
        options.allowControl = settings.allowControl;
        controller_.start(options, *target);
        return true;
    }

private:
    HostController controller_;
};

// The channel of this PC's account, when it is linked to one.
std::optional<HostController::Hooks> accountHooks() {
    const Settings settings = loadSettings();
    const std::string credential = unprotectCredential(settings.deviceCredential);
    if (settings.deviceId.empty() || credential.empty()) return std::nullopt;
    const DeviceHooks device = makeDeviceHooks(std::make_shared<AccountClient>(accountServiceUrl()),
                                               {settings.deviceId, credential}, std::make_shared<PcNameSlot>());
    HostController::Hooks hooks;
    hooks.prepare = [prepare = device.prepare](Options& options, std::string& error) {
        return prepare(options.channelName, options.channelPassword, options.apiKey, error);
    };
    hooks.verifyTicket = device.verifyTicket;
    hooks.heartbeat = device.heartbeat;
    return hooks;
}

}  // namespace

std::unique_ptr<AppContent> startHeadlessSharing(platform::MainLoop& loop) {
    auto hooks = accountHooks();
    if (!hooks) {
        logLine("host: this PC is not linked to an account: run kavri-host --link");
        return nullptr;
    }
    auto sharing = std::make_unique<HeadlessSharing>(loop, std::move(*hooks));
    if (!sharing->start()) return nullptr;
    return sharing;
}

}  // namespace kavri_host
