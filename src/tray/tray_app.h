#pragma once

#include "platform/keep_awake.h"
#include "platform/main_loop.h"
#include "platform/pc_actions.h"
#include "platform/screen_grabber.h"
#include "tray/status_model.h"
#include "tray/tray_ports.h"
#include "tray/ui_bridge.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host::tray {

// What the tray reaches outside itself; tests give fakes.
struct TrayServices {
    platform::MainLoop* loop = nullptr;
    std::function<Settings()> loadSettings;
    std::function<bool(const Settings&)> saveSettings;
    // The account keys a later start handed over (takeAccountRequest); none: read them from the file.
    std::function<std::optional<Settings>()> takeAccountRequest;
    std::function<std::string(const std::string&)> unprotect;
    std::function<std::string(const std::string&)> protect;
    std::function<std::string(const std::string&)> viewerLink;
    // Used from the main thread and the source-listing worker, so it must serialise its calls.
    std::shared_ptr<platform::Desktop> desktop;
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers;
    std::shared_ptr<AccountService> account;
    std::shared_ptr<platform::LinkOpener> links;
    std::shared_ptr<platform::KeepAwake> keepAwake;
    std::function<bool()> autostartEnabled;
    std::function<void(bool)> setAutostart;
    std::function<bool(const std::string&)> isRegularFile;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::string()> clockText;  // local time as "%H:%M"
    std::string computerName;
    std::string accountPageUrl;
    // Runs a sign-in off the main thread; none: the tray runs it on a thread of its own.
    std::function<void(std::function<void()>)> runWorker;
};

// The program while a desktop is there: decides when to share, follows the host, and keeps the tray
// icon, the pages, the banner and the keep-awake holds in step with it. Lives on the main thread;
// other threads reach it only through the main loop.
class TrayApp {
public:
    static constexpr std::size_t kMaxEvents = 30;
    static constexpr auto kRetryDelay = std::chrono::seconds(10);

    TrayApp(TrayServices services, SharingHost& host, TrayView& view);
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Loads the settings and the device, starts sharing when it should resume, shows the settings
    // window unless started hidden.
    void create(bool startHidden);

    void startSharing();
    void stopSharing(bool byUser);
    void restartSharing();
    void refresh();
    void quit();

    void addEvent(const std::string& text);
    void notify(const std::string& text);
    void setAllowControl(bool allowed);
    void setShareTarget(const ShareTarget& target);
    void copyViewerLink();
    void setKeepAwake(bool on);
    void setNotifyConnect(bool on);
    void setAutostart(bool on);

    // Desktop happenings.
    void settingsWindowClosed();
    void stopHotKey();
    void systemShuttingDown();
    // Requests from later starts of the program; the tray saves what they change.
    void controlRequested(bool allowed);
    void accountChangedOutside();

    // From the host (on the main loop).
    void shareTargetChangedByPhone(const ShareTarget& target);
    void fileReceived(const std::string& path);
    void fileSendEnded(const std::string& text);

    // The account.
    void signInWithBrowser(const std::string& pcName);
    void signInWithPassword(const std::string& email, const std::string& password, const std::string& pcName);
    void cancelSignIn();
    void signOut();
    void openSignInPage();
    void openAccountPage();
    void linkFinished(const LinkResult& result);
    void browserSignInShown(const std::string& url, const std::string& code);

    const TrayState& state() const { return state_; }
    const HostStatus& lastStatus() const { return previous_; }
    bool sourceChosen() const;
    UiBridge& bridge() { return bridge_; }
    TrayView& view() { return view_; }
    SharingHost& host() { return host_; }
    const TrayServices& services() const { return services_; }
    // Posts `work` to the main loop; it is dropped when the tray is gone by then.
    void postToMain(std::function<void(TrayApp&)> work);

private:
    void save();
    void loadDevice();
    CancelFlag beginSignIn(const std::string& method);
    void runWorker(std::function<void()> work);
    void retryIfDue(const HostStatus& status);
    void updateKeepAwake(const HostStatus& status);
    void takePcName();
    void followEdges(const HostStatus& status);
    void updateIcon(const HostStatus& status);

    TrayServices services_;
    SharingHost& host_;
    TrayView& view_;
    TrayState state_;
    HostStatus previous_;
    DeviceIdentity device_;
    std::shared_ptr<PcNameSlot> pcName_ = std::make_shared<PcNameSlot>();
    int icon_ = -1;
    std::string tooltip_;
    std::optional<std::chrono::steady_clock::time_point> retryDeadline_;
    std::pair<bool, bool> awake_{false, false};
    std::string keepAwakeFailure_;
    bool closedOnce_ = false;
    bool quitting_ = false;
    CancelFlag signInCancel_;
    std::vector<CancelFlag> workerCancels_;
    std::vector<std::thread> workers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    UiBridge bridge_;
};

}  // namespace kavri_host::tray
