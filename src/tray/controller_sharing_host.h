#pragma once

#include "host/host_controller.h"
#include "tray/tray_ports.h"

#include <functional>
#include <memory>
#include <string>

namespace kavri_host::tray {

// The tray's sharing engine on the real host controller: each start takes the hooks of the account
// this PC is linked to at that moment.
class ControllerSharingHost final : public SharingHost {
public:
    // `events`: the phone's source switches and the files both ways (onShareTargetChanged,
    // onFileReceived, onFileSent), called on the host's threads and kept through every change of
    // account; `trayWindow` names the settings window, never offered to the phone.
    ControllerSharingHost(HostDependencies dependencies, std::string accountServiceUrl, HostController::Hooks events,
                          std::function<platform::WindowHandle()> trayWindow);

    void start(const Options& options, const ShareTarget& target) override;
    void stop() override { controller_.stop(); }
    HostStatus status() const override { return controller_.status(); }
    std::string preview() const override { return controller_.preview(); }
    void switchSource(const ShareTarget& target) override { controller_.switchSource(target); }
    void setControlAllowed(bool allowed) override { controller_.setControlAllowed(allowed); }
    void requestRestore() override { controller_.requestRestore(); }
    bool sendFile(const std::string& path) override;
    void cancelPowerTimer() override;
    void useDevice(std::optional<DeviceIdentity> device, std::shared_ptr<PcNameSlot> pcName) override;

private:
    std::shared_ptr<RequestCanceller> canceller_;
    std::string accountServiceUrl_;
    std::function<platform::WindowHandle()> trayWindow_;
    HostController::Hooks events_;
    HostController::Hooks hooks_;
    HostController controller_;
};

}  // namespace kavri_host::tray
