#pragma once

#include "platform/main_loop.h"
#include "platform/single_instance.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host {

struct CommandLine {
    bool quit = false;  // --quit: ask the running instance to end
    bool tray = false;  // --tray: start hidden
    // --control on|off: allow or stop control of this PC (the running instance's and the saved choice).
    std::optional<bool> control;
    // --autostart on|off: start (or not) hidden in the tray at sign-in.
    std::optional<bool> autostart;
    bool invalid = false;  // --control or --autostart without on or off
    bool help = false;     // --help or -h
    // Arguments that are none of the switches (--link, --unlink and --status are switches too).
    std::vector<std::string> unknown;
};

// Switches are whole, case-sensitive arguments in any position.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// What `--help` prints: every switch, one line each.
std::string usageText();

// Before anything starts: --help prints the usage to `out` and gives 0; an unknown argument prints
// what it was and the usage to `err` and gives 1. Nothing (and nothing printed) otherwise.
std::optional<int> answerUsage(const CommandLine& line, std::FILE* out = stdout, std::FILE* err = stderr);

// Allows or stops control: the running instance applies it at once and saves it; without one the
// saved choice changes for the next start. The exit code (0, or 1 when the choice cannot be saved).
int requestControl(platform::SingleInstance& instance, bool allowed);

// Asks the running instance to quit and waits for it: 0 when it ended (or was gone already),
// 1 when no instance runs, 2 when it did not end within the wait.
int requestQuit(platform::SingleInstance& instance,
                std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// The running program on the main thread until the tray takes over: serves the requests of later
// starts on the main loop.
class AppShell {
public:
    AppShell(platform::MainLoop& loop, platform::SingleInstance& instance, bool startHidden);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // Starts listening for requests; false when that is impossible.
    bool create();
    // Runs on the main loop for every show request.
    void setShowHandler(std::function<void()> handler) { showHandler_ = std::move(handler); }
    // Runs on the main loop when a later start allows (true) or stops (false) control.
    void setControlHandler(std::function<void(bool)> handler) { controlHandler_ = std::move(handler); }
    // True: the handlers keep the control choice and the account link in the settings file
    // themselves; otherwise the shell writes them there before it calls them.
    void setHandlersSave(bool handlersSave) { handlersSave_ = handlersSave; }
    // Runs on the main loop when a later start linked or unlinked this PC (takeAccountRequest).
    void setAccountHandler(std::function<void()> handler) { accountHandler_ = std::move(handler); }
    // Runs first at every quit; true when it ended the main loop itself, else the shell ends it.
    void setQuitHandler(std::function<bool()> handler) { quitHandler_ = std::move(handler); }
    // Ends the program: logs "tray: quit" and ends the main loop.
    void quit();
    bool startHidden() const { return startHidden_; }

private:
    platform::MainLoop& loop_;
    platform::SingleInstance& instance_;
    bool startHidden_;
    std::function<void()> showHandler_;
    std::function<void(bool)> controlHandler_;
    bool handlersSave_ = false;
    std::function<void()> accountHandler_;
    std::function<bool()> quitHandler_;
    std::unique_ptr<platform::RequestListener> listener_;
};

// What the program shows and does while it runs (the tray, or a headless stand-in); lives on the
// main thread between the start of the main loop and its end.
class AppContent {
public:
    virtual ~AppContent() = default;
    // A later start of the program asked this one to show itself.
    virtual void show() {}
    // The user allowed or stopped control of this PC; the choice is saved already unless
    // ownsSettings().
    virtual void setControlAllowed(bool) {}
    // Quits the program (closing what it shows), ending the main loop; false when it leaves that to the shell.
    virtual bool quit() { return false; }
    // True when this content is the only writer of the settings file while it runs: requests are
    // handed to it unsaved, so that its next save cannot undo them.
    virtual bool ownsSettings() const { return false; }
    // This PC was linked or unlinked from the command line; the settings say how it is now.
    virtual void accountChanged() {}
};

using MakeContent = std::function<std::unique_ptr<AppContent>(platform::MainLoop& loop, const CommandLine& line)>;

// The whole process: the exit code.
int runProgram(const std::vector<std::string>& arguments, const MakeContent& makeContent = {});

}  // namespace kavri_host
