#pragma once

#include "app/settings.h"
#include "cloud/account_client.h"
#include "cloud/sign_in.h"
#include "host/host_status.h"
#include "media/share_target.h"
#include "platform/desktop.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host::tray {

// The sharing engine as the tray drives it.
class SharingHost {
public:
    virtual ~SharingHost() = default;
    virtual void start(const Options& options, const ShareTarget& target) = 0;
    virtual void stop() = 0;
    virtual HostStatus status() const = 0;
    // The latest picture of the shared source as a JPEG data URL; empty before the first.
    virtual std::string preview() const = 0;
    virtual void switchSource(const ShareTarget& target) = 0;
    virtual void setControlAllowed(bool allowed) = 0;
    virtual void requestRestore() = 0;
    // Queues a file for the connected phone; false when no phone can take it.
    virtual bool sendFile(const std::string& path) = 0;
    virtual void cancelPowerTimer() = 0;
    // The account this PC shares under from the next start on; none: no channel to join.
    virtual void useDevice(std::optional<DeviceIdentity> device, std::shared_ptr<PcNameSlot> pcName) = 0;
};

enum class Page { Settings, Flyout };

// The windows, the tray icon and the desktop services the tray shows itself with.
class TrayView {
public:
    virtual ~TrayView() = default;
    virtual void post(Page page, const nlohmann::json& message) = 0;
    virtual void showSettingsWindow() = 0;
    virtual void hideFlyout() = 0;
    virtual void toggleFlyout() = 0;
    virtual void setTrayIcon(int index, const std::string& tooltip) = 0;
    virtual void notify(const std::string& text) = 0;
    // The banner that tells the user the phone is controlling this PC.
    virtual void showBanner(bool controlled, const std::string& viewer) = 0;
    virtual void copyText(const std::string& text) = 0;
    // Opens the file chooser without blocking; `chosen` runs on the main loop with the files picked
    // (never when cancelled).
    virtual void chooseFiles(std::function<void(std::vector<std::string>)> chosen) = 0;
    // The settings window, never offered as a source to share.
    virtual platform::WindowHandle settingsWindow() const = 0;
    // Closes the windows and the icon; the program ends.
    virtual void close() = 0;
};

}  // namespace kavri_host::tray
