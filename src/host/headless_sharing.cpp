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

class HeadlessSharing final : public AppContent {
public:
    explicit HeadlessSharing(HostController::Hooks hooks) : controller_(defaultHostDependencies()) {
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
        const auto monitors = listMonitors(*desktop);
        if (monitors.empty()) {
            logLine("host: no monitor to share");
            return false;
        }
        const ShareTarget target = monitorTarget(monitors.front());
        Settings settings = loadSettings();
        Options options;
        options.sessionId = settings.sessionId;
        options.allowControl = settings.allowControl;
        controller_.start(options, target);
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

std::unique_ptr<AppContent> startHeadlessSharing() {
    auto hooks = accountHooks();
    if (!hooks) {
        logLine("host: this PC is not linked to an account: run kavri-host --link");
        return nullptr;
    }
    auto sharing = std::make_unique<HeadlessSharing>(std::move(*hooks));
    if (!sharing->start()) return nullptr;
    return sharing;
}

}  // namespace kavri_host
