#include "host/headless_sharing.h"

#include "app/log.h"
#include "app/deployment.h"
#include "app/settings.h"
#include "cloud/account_client.h"
#include "cloud/sign_in.h"
#include "host/host_controller.h"
#include "media/share_listing.h"

#include <utility>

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

// The channel of this PC's account, when it is linked to one.
std::optional<HostController::Hooks> accountHooks(const std::shared_ptr<RequestCanceller>& canceller) {
    const Settings settings = loadSettings();
    const std::string credential = unprotectCredential(settings.deviceCredential);
    if (settings.deviceId.empty() || credential.empty()) return std::nullopt;
    const DeviceHooks device = makeDeviceHooks(std::make_shared<AccountClient>(accountServiceUrl(), canceller),
                                               {settings.deviceId, credential}, std::make_shared<PcNameSlot>());
    HostController::Hooks hooks;
    hooks.prepare = [prepare = device.prepare](Options& options, std::string& error) {
        return prepare(options.channelName, options.channelPassword, options.apiKey, error);
    };
    hooks.verifyTicket = device.verifyTicket;
    hooks.heartbeat = device.heartbeat;
    return hooks;
}

// Shares while this PC is linked, and follows `--link` and `--unlink` while it runs: an unlinked PC
// stops sharing at once (its hooks go with the link), a newly linked one starts on its channel.
class AccountSharing final : public HeadlessSharing {
public:
    explicit AccountSharing(platform::MainLoop& loop) : AccountSharing(loop, defaultHostDependencies()) {}
    AccountSharing(platform::MainLoop& loop, HostDependencies deps)
        : loop_(loop), canceller_(deps.canceller), controller_(std::move(deps)) {}
    ~AccountSharing() override { controller_.stop(); }

    void setControlAllowed(bool allowed) override { controller_.setControlAllowed(allowed); }

    HostStatus status() const override { return controller_.status(); }

    void stopSharing() override {
        controller_.stop();
        stoppedByUser_ = true;
        logLine("host: sharing stopped");
    }

    void show() override {
        if (!std::exchange(stoppedByUser_, false)) return;
        if (!start()) logLine("host: sharing stopped");
    }

    void accountChanged() override {
        stoppedByUser_ = false;
        controller_.stop();
        if (!start()) logLine("host: sharing stopped");
    }

    // Starts sharing when this PC is linked; false (and the reason logged) when it cannot.
    bool start() {
        auto hooks = accountHooks(canceller_);
        if (!hooks) {
            logLine("host: this PC is not linked to an account: run kavri-host --link");
            return false;
        }
        hooks->onShareTargetChanged = [this](const ShareTarget& target) {
            loop_.post([target] { saveShareTarget(target); });
        };
        auto desktop = platform::openDesktop();
        if (!desktop) {
            logLine("host: no display to share");
            return false;
        }
        Settings settings = loadSettings();
        // The source picked last time; a saved window that is not there shares nothing until the
        // phone picks a source (the run logs the hint); the primary monitor when nothing was saved.
        const std::optional<ShareTarget> target = targetAtStart(*desktop, settings, 0);
        if (!target) {
            logLine("host: no monitor to share");
            return false;
        }
        Options options;
        options.sessionId = settings.sessionId;
        options.allowControl = settings.allowControl;
        controller_.setHooks(std::move(*hooks));
        controller_.start(options, *target);
        return true;
    }

private:
    platform::MainLoop& loop_;
    std::shared_ptr<RequestCanceller> canceller_;  // the run's, shared with the account client
    HostController controller_;
    bool stoppedByUser_ = false;
};

}  // namespace

std::unique_ptr<HeadlessSharing> startHeadlessSharing(platform::MainLoop& loop) {
    auto sharing = std::make_unique<AccountSharing>(loop);
    sharing->start();
    return sharing;
}

}  // namespace kavri_host
