/*
 * Supplies fakes for what the tray app depends on, and a fixture that wires them together so a
 * test can drive the app and read back what it did. services() hands the app lambdas that capture
 * the fixture, so settings, time, autostart and known files stay in the fixture's fields, where
 * the test changes or checks them. Work posted to the loop waits until the test calls drain(),
 * while jobs given to runWorker run inline on the calling thread. The app must be built, by
 * start() or by hand, before command() or eventTexts(), as both dereference it.
 */
#pragma once

#include "fakes/fake_desktop.h"
#include "tray/tray_app.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kavri_host::tray::testing {

// A main loop the test turns by hand; posts may come from any thread.
class ManualLoop : public platform::MainLoop {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Returns at once: queued work runs in drain(), on the test's own thread.
    void run() override {}
    void quit() override {}
    void onTermination(std::function<void()>) override {}
    // Runs what is queued now and what that queues in turn.
    int drain() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                // The lock covers only taking the item out. work() runs after it is released,
                // because an item that posts again would otherwise lock the same non-recursive
                // mutex twice on one thread.
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++ran;
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class FakeSharingHost : public SharingHost {
public:
    // What status() hands out. Tests may edit it directly; start() touches only running.
    HostStatus current;
    std::string picture;
    int starts = 0;
    int stops = 0;
    // Grows together with startOptions: the same index in both belongs to the same start() call.
    std::vector<ShareTarget> started;
    std::vector<Options> startOptions;
    std::vector<ShareTarget> switched;
    std::vector<bool> controlChanges;
    int restores = 0;
    int powerCancels = 0;
    std::vector<std::string> sentFiles;
    // When false, sendFile() refuses and records nothing, so sentFiles holds accepted paths only.
    bool acceptFiles = true;
    std::optional<DeviceIdentity> device;
    std::shared_ptr<PcNameSlot> pcName;

    void start(const Options& options, const ShareTarget& target) override {
        ++starts;
        started.push_back(target);
        startOptions.push_back(options);
        current.running = true;
    }
    void stop() override {
        ++stops;
        // Replaces the whole status, so values a test set by hand go away along with running.
        current = HostStatus{};
    }
    HostStatus status() const override { return current; }
    std::string preview() const override { return picture; }
    // Leaves starts and the status alone, which lets a test tell a switch of source from a new
    // start.
    void switchSource(const ShareTarget& target) override { switched.push_back(target); }
    void setControlAllowed(bool allowed) override { controlChanges.push_back(allowed); }
    void requestRestore() override { ++restores; }
    bool sendFile(const std::string& path) override {
        if (!acceptFiles) return false;
        sentFiles.push_back(path);
        return true;
    }
    void cancelPowerTimer() override { ++powerCancels; }
    void useDevice(std::optional<DeviceIdentity> identity, std::shared_ptr<PcNameSlot> slot) override {
        device = identity;
        pcName = slot;
    }
};

class FakeTrayView : public TrayView {
public:
    std::vector<nlohmann::json> settingsPage;
    std::vector<nlohmann::json> flyoutPage;
    int settingsShown = 0;
    int flyoutHides = 0;
    int flyoutToggles = 0;
    std::vector<std::pair<int, std::string>> icons;
    std::vector<std::string> notifications;
    std::pair<bool, std::string> banner{false, ""};
    std::vector<std::string> copied;
    // Kept instead of called, so the test plays the user's choice by invoking it with paths. It is
    // empty until chooseFiles() has run.
    std::function<void(std::vector<std::string>)> chooser;
    bool closed = false;

    void post(Page page, const nlohmann::json& message) override {
        (page == Page::Settings ? settingsPage : flyoutPage).push_back(message);
    }
    void showSettingsWindow() override { ++settingsShown; }
    void hideFlyout() override { ++flyoutHides; }
    void toggleFlyout() override { ++flyoutToggles; }
    void setTrayIcon(int index, const std::string& tooltip) override { icons.emplace_back(index, tooltip); }
    void notify(const std::string& text) override { notifications.push_back(text); }
    void showBanner(bool controlled, const std::string& viewer) override { banner = {controlled, viewer}; }
    void copyText(const std::string& text) override { copied.push_back(text); }
    void chooseFiles(std::function<void(std::vector<std::string>)> chosen) override { chooser = std::move(chosen); }
    platform::WindowHandle settingsWindow() const override { return 0x500; }
    void close() override { closed = true; }

    // The last message of a type the page received; null when none.
    nlohmann::json last(const std::string& type, Page page = Page::Settings) const {
        const auto& list = page == Page::Settings ? settingsPage : flyoutPage;
        // Walks from the newest message back and stops at the first match. The list is const, and
        // operator[] on a const json needs the key to exist, so this relies on each posted message
        // having a "type".
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)["type"] == type) return *it;
        return nullptr;
    }
    // Searches the settings page only; messages to the flyout are reached through last() with
    // Page::Flyout.
    std::vector<nlohmann::json> all(const std::string& type) const {
        std::vector<nlohmann::json> found;
        for (const auto& message : settingsPage)
            if (message["type"] == type) found.push_back(message);
        return found;
    }
};

class FakeKeepAwake : public platform::KeepAwake {
public:
    // One (system, display) pair for each call, in call order.
    std::vector<std::pair<bool, bool>> calls;
    std::string set(bool system, bool display) override {
        calls.emplace_back(system, display);
        return "";
    }
};

class FakeLinks : public platform::LinkOpener {
public:
    std::mutex mutex;
    std::vector<std::string> opened;
    int open(const std::string& url) override {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        return 0;
    }
};

// An account service that answers every sign-in from the table below.
class FakeAccount : public AccountService {
public:
    std::string displayName = "Ana";
    bool passwordOk = true;
    SignInStart startGoogleSignIn() override {
        SignInStart start;
        start.ok = true;
        start.url = "http://127.0.0.1:1/sign-in";
        start.userCode = "ABCD-1234";
        start.intervalSeconds = 0;
        return start;
    }
    // Completes on the first poll whatever codes it is given, so a browser sign-in never sees a
    // pending answer here.
    SignInSession pollGoogleSignIn(const std::string&, const std::string&) override { return session(); }
    SignInSession passwordSignIn(const std::string&, const std::string& password) override {
        // The e-mail is ignored: sign-in succeeds only with the password "secret" and passwordOk
        // still true.
        if (!passwordOk || password != "secret") {
            SignInSession failed;
            failed.status = 401;
            failed.error = "Wrong e-mail or password.";
            return failed;
        }
        return session();
    }
    DeviceRegistration registerDevice(const std::string&, const std::string&) override {
        DeviceRegistration registration;
        registration.ok = true;
        // The credential in clear form. Saved settings hold it after protect(), as
        // "protected:clear-credential".
        registration.device = {"dev-1", "clear-credential"};
        return registration;
    }
    ChannelGrant fetchChannel(const DeviceIdentity&) override { return {}; }
    AccountOutcome sendHeartbeat(const DeviceIdentity&) override { return {}; }
    bool verifyTicket(const DeviceIdentity&, const std::string&, const std::string&, std::string&) override {
        return false;
    }

private:
    SignInSession session() const {
        SignInSession done;
        done.ok = true;
        done.status = 200;
        done.state = "complete";
        done.token = "token";
        done.displayName = displayName;
        return done;
    }
};

// A tray on fakes: a desktop with two monitors and two windows, a linked PC whose saved choice is
// the primary screen, and a clock the test moves.
struct TrayFixture {
    ManualLoop loop;
    FakeSharingHost host;
    FakeTrayView view;
    std::shared_ptr<fakes::FakeDesktop> desktop = std::make_shared<fakes::FakeDesktop>();
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    // Stands in for the settings file: loadSettings copies it out and saveSettings overwrites it.
    // Set it up before the app starts, and read it afterwards to see what was saved.
    Settings disk;
    // Counts saves, so a test can show that a command saved nothing.
    int saves = 0;
    bool autostart = false;
    std::set<std::string> regularFiles{"/home/u/a.txt", "/home/u/b.txt", "/home/u/c.txt"};
    // Moves only when a test adds to it. Starting at one hour leaves a default-constructed time
    // point well in the past.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::string clock = "09:41";
    // Declared after the loop, host and view it refers to, so it is destroyed before them.
    std::unique_ptr<TrayApp> app;

    TrayFixture() {
        // The monitors sit side by side: the second begins at x = 1920, the width of the first.
        desktop->monitorList = {{"HDMI-1", {0, 0, 1920, 1080}, true, 11}, {"DP-2", {1920, 0, 1280, 1024}, false, 12}};
        desktop->windowList = {
            {0x10, "Notes", {10, 10, 400, 300}, 1, "gedit.bin", false, false, false, false},
            {0x20, "Music", {10, 10, 400, 300}, 2, "player", false, false, false, true},
        };
        disk.shareScreen = true;
        disk.monitorDevice = "HDMI-1";
        disk.deviceId = "pc-7";
        disk.deviceCredential = "protected:secret";
        disk.accountName = "Ana";
    }

    std::optional<Settings> accountRequest;  // what a later start handed over

    // The lambdas hold this, so the fixture must stay at its address and outlive the app built
    // from them.
    TrayServices services() {
        TrayServices s;
        s.loop = &loop;
        s.loadSettings = [this] { return disk; };
        s.saveSettings = [this](const Settings& settings) {
            disk = settings;
            ++saves;
            return true;
        };
        // Hands a request over once: the exchange leaves nullopt behind for the next call.
        s.takeAccountRequest = [this] { return std::exchange(accountRequest, std::nullopt); };
        s.unprotect = [](const std::string& text) {
            // The prefix is ten characters long, so "protected:secret" gives "secret". Text
            // without the prefix gives an empty string.
            return text.starts_with("protected:") ? text.substr(10) : std::string();
        };
        s.protect = [](const std::string& text) { return "protected:" + text; };
        s.viewerLink = [](const std::string& id) { return "http://127.0.0.1:8480/viewer/#pc=" + id; };
        s.desktop = desktop;
        // Tests that need pictures put their own factory here before building the app.
        s.grabbers = nullptr;
        s.account = account;
        s.links = links;
        s.keepAwake = keepAwake;
        s.autostartEnabled = [this] { return autostart; };
        s.setAutostart = [this](bool on) { autostart = on; };
        s.isRegularFile = [this](const std::string& path) { return regularFiles.count(path) > 0; };
        s.now = [this] { return now; };
        s.clockText = [this] { return clock; };
        s.computerName = "desk";
        s.accountPageUrl = "http://127.0.0.1:8480/account/";
        // The job has finished when this returns, but whatever it posted to the loop still waits
        // for drain().
        s.runWorker = [](std::function<void()> work) { work(); };
        return s;
    }

    TrayApp& start(bool hidden = true) {
        // Reads the fixture through services(), so changes to the starting settings belong before
        // this call.
        app = std::make_unique<TrayApp>(services(), host, view);
        app->create(hidden);
        return *app;
    }

    // The newest state message on the settings page, or null when none was posted.
    nlohmann::json state() const { return view.last("state"); }
    std::vector<std::string> eventTexts() const {
        std::vector<std::string> texts;
        for (const auto& event : app->state().events) texts.push_back(event.text);
        return texts;
    }
    void command(const nlohmann::json& message) { app->bridge().handle(message); }
};

}  // namespace kavri_host::tray::testing
