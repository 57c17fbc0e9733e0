/*
 * Puts the host controller behind the tray's sharing interface. useDevice() rebuilds hooks_ from
 * the lasting events_ plus the account hooks of the given device, and the next start() hands that
 * set to the controller, so a change of account leaves the hooks of a running session as they are.
 */
#include "tray/controller_sharing_host.h"

#include "cloud/account_client.h"

namespace kavri_host::tray {

// canceller_ is copied out before controller_ takes the dependencies. This relies on the
// declaration order of the members, where controller_ comes last.
ControllerSharingHost::ControllerSharingHost(HostDependencies dependencies, std::string accountServiceUrl,
                                             HostController::Hooks events,
                                             std::function<platform::WindowHandle()> trayWindow)
    : canceller_(dependencies.canceller),
      accountServiceUrl_(std::move(accountServiceUrl)),
      trayWindow_(std::move(trayWindow)),
      controller_(std::move(dependencies)) {
    events_.onShareTargetChanged = std::move(events.onShareTargetChanged);
    events_.onFileReceived = std::move(events.onFileReceived);
    events_.onFileSent = std::move(events.onFileSent);
    hooks_ = events_;
}

void ControllerSharingHost::start(const Options& options, const ShareTarget& target) {
    // The hooks may only change while no run's thread is alive, also one that ended on its own.
    controller_.stop();
    controller_.setHooks(hooks_);
    if (trayWindow_) controller_.setTrayWindow(trayWindow_());
    controller_.start(options, target);
}

bool ControllerSharingHost::sendFile(const std::string& path) { return controller_.sendFile(path); }

void ControllerSharingHost::cancelPowerTimer() {
    const auto timer = controller_.powerTimer();
    if (!timer) return;
    bool ok = false;
    std::string error;
    timer->handle("cancel", 0, ok, error);
}

void ControllerSharingHost::useDevice(std::optional<DeviceIdentity> device, std::shared_ptr<PcNameSlot> pcName) {
    // Starting from events_ drops the former account's hooks; without a device the events alone
    // remain.
    hooks_ = events_;
    if (!device) return;
    const DeviceHooks account =
        makeDeviceHooks(std::make_shared<AccountClient>(accountServiceUrl_, canceller_), *device, std::move(pcName));
    // The lambda keeps its own copy of prepare, because account ends with this call.
    hooks_.prepare = [prepare = account.prepare](Options& options, std::string& error) {
        return prepare(options.channelName, options.channelPassword, options.apiKey, error);
    };
    hooks_.verifyTicket = account.verifyTicket;
    hooks_.heartbeat = account.heartbeat;
}

}  // namespace kavri_host::tray
