/*
 * Turns the command line into actions and runs the host process. runProgram first handles the
 * requests meant for a running instance, then tries for the instance lock; a start that does not
 * get it asks the holder to show itself and ends. The holder opens the log, creates an AppShell on
 * the main loop and connects the content's handlers to it. Requests of later starts reach the
 * listener's thread and are posted to the loop, which calls those handlers.
 */
#include "app/entry.h"

#include "app/log.h"
#include "app/settings.h"
#include "platform/paths.h"
#include "platform/process_memory.h"

#include <csignal>
#include <cstdio>

namespace kavri_host {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    // A repeated switch overrides the earlier one: "--control on --control off" ends as off. A
    // wrong value is not forgiven by a later right one, as `invalid` is not reset.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--quit") {
            line.quit = true;
        } else if (argument == "--tray") {
            line.tray = true;
        } else if (argument == "--help" || argument == "-h") {
            line.help = true;
        } else if (argument == "--link" || argument == "--unlink" || argument == "--status") {
            // Served before the program starts (account commands).
        } else if (argument == "--control" || argument == "--autostart") {
            // The next argument is only looked at here. In "--control --tray" it marks the line
            // invalid, yet --tray is still read as a switch of its own.
            const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : std::string();
            if (value == "on" || value == "off") (argument == "--control" ? line.control : line.autostart) = value == "on";
            else line.invalid = true;
            if (!value.empty() && value.front() != '-') ++i;  // a wrong value is still the switch's
        } else {
            line.unknown.push_back(argument);
        }
    }
    return line;
}

std::string usageText() {
    return "Usage: kavri-host [--tray]\n"
           "       kavri-host --link | --unlink | --status\n"
           "       kavri-host --control on|off | --autostart on|off | --quit | --help\n"
           "\n"
           "  (none)            start the host; a second start hands over to the running one\n"
           "  --tray            start hidden in the notification area\n"
           "  --link            link this PC to a Kavri account (e-mail and password, or a browser sign-in)\n"
           "  --unlink          forget the account link\n"
           "  --status          say whether and to which account this PC is linked, and its viewer link\n"
           "  --control on|off  allow or stop control of this PC from the phone\n"
           "  --autostart on|off  start (or not) hidden in the tray at sign-in\n"
           "  --quit            ask the running host to quit and wait up to 10 s\n"
           "  --help            print this text\n";
}

std::optional<int> answerUsage(const CommandLine& line, std::FILE* out, std::FILE* err) {
    // Unknown arguments come before help, so "--help --foo" prints to `err` and gives 1. Only the
    // first unknown one is named.
    if (!line.unknown.empty()) {
        std::fprintf(err, "kavri-host: unknown option %s\n\n%s", forLog(line.unknown.front()).c_str(),
                     usageText().c_str());
        return 1;
    }
    if (!line.help) return std::nullopt;
    std::fputs(usageText().c_str(), out);
    return 0;
}

namespace {

// Loads the settings anew and changes one field, so that the other choices are written back as
// they were loaded.
bool saveControlChoice(bool allowed) {
    Settings settings = loadSettings();
    settings.allowControl = allowed;
    return saveSettings(settings);
}

}  // namespace

// The settings file is written here only when the request cannot be sent. A running instance saves
// the choice itself, and a second writer could collide with it.
int requestControl(platform::SingleInstance& instance, bool allowed) {
    const char* what = allowed ? "allowed" : "off";
    if (instance.send(allowed ? platform::InstanceRequest::ControlOn : platform::InstanceRequest::ControlOff)) {
        std::printf("Control of this PC is %s.\n", what);
        return 0;
    }
    if (!saveControlChoice(allowed)) return 1;
    std::printf("Control of this PC will be %s when sharing starts.\n", what);
    return 0;
}

AppShell::AppShell(platform::MainLoop& loop, platform::SingleInstance& instance, bool startHidden)
    : loop_(loop), instance_(instance), startHidden_(startHidden) {}

AppShell::~AppShell() = default;

bool AppShell::create() {
    // Before the listener exists, so that nobody who sees this instance can end it uncleanly.
    loop_.onTermination([this] { quit(); });
    listener_ = instance_.listen([this](platform::InstanceRequest request) {
        // The listener's thread only hands over; everything else happens on the main loop.
        loop_.post([this, request] {
            switch (request) {
            case platform::InstanceRequest::Quit:
                quit();
                break;
            case platform::InstanceRequest::Show:
                if (showHandler_) showHandler_();
                break;
            case platform::InstanceRequest::ControlOn:
            case platform::InstanceRequest::ControlOff: {
                const bool allowed = request == platform::InstanceRequest::ControlOn;
                if (!handlersSave_) saveControlChoice(allowed);
                if (controlHandler_) controlHandler_(allowed);
                // Saved before the line is written, so whoever reads the line finds the choice kept.
                logLine(std::string("tray: control ") + (allowed ? "on" : "off"));
                break;
            }
            case platform::InstanceRequest::AccountChanged:
                if (!handlersSave_) {
                    // Without a waiting request the settings file stays untouched, but the log
                    // line and the handler below still follow.
                    if (const auto keys = takeAccountRequest(platform::runtimeDir())) {
                        Settings settings = loadSettings();
                        copyAccountKeys(*keys, settings);
                        saveSettings(settings);
                    }
                }
                logLine("tray: account changed");
                if (accountHandler_) accountHandler_();
                break;
            }
        });
    });
    return listener_ != nullptr;
}

// Until a quit handler is set, as between create() and the end of the setup in runProgram, the
// shell ends the loop on its own.
void AppShell::quit() {
    if (quitHandler_ && quitHandler_()) return;
    logLine("tray: quit");
    loop_.quit();
}

int runProgram(const std::vector<std::string>& arguments, const MakeContent& makeContent) {
    // A closed standard output or a peer that went away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    platform::boundFreedMemory();
    const CommandLine line = parseCommandLine(arguments);
    const std::string runtime = platform::runtimeDir();
    // The single-instance object is built on this folder, so without it neither a request nor a
    // normal start can go on.
    if (runtime.empty()) {
        logLine("tray: no private runtime folder");
        return 1;
    }
    auto instance = platform::makeSingleInstance(runtime);
    // Comes before the check for wrong values, so "--quit --control maybe" still asks the running
    // host to quit.
    if (line.quit) return requestQuit(*instance);
    if (line.invalid) {
        std::fprintf(stderr, "kavri-host: --control and --autostart need on or off\n");
        return 1;
    }
    // Tests whether the switch was given, not its value: "--control off" enters here too.
    if (line.control) return requestControl(*instance, *line.control);

    // Held until this function returns and declared before the loop and the shell, so it is
    // released after both are gone. requestQuit waits for that release, so its 0 means the
    // teardown is over.
    auto lock = instance->acquire();
    if (!lock) {
        instance->send(platform::InstanceRequest::Show);
        return 0;
    }
    // Opened only once the lock is held, so a start that merely passes on a request does not write
    // to the running host's file. Earlier lines reach standard output only.
    processLog().open(dataFolder() + "/host.log");
    logLine("tray: started");

    auto loop = platform::makeMainLoop();
    {
        // At the end of this block the content goes first, then the shell with its listener, while
        // the loop both were given still exists.
        AppShell shell(*loop, *instance, line.tray);
        if (!shell.create()) return 1;
        const std::unique_ptr<AppContent> content = makeContent ? makeContent(*loop, line) : nullptr;
        // The handlers refer to `content` by reference, so they may be called only inside this
        // block. They test it for null because makeContent may be empty or give nothing.
        shell.setShowHandler([&content] {
            logLine("tray: show");
            if (content) content->show();
        });
        shell.setControlHandler([&content](bool allowed) {
            if (content) content->setControlAllowed(allowed);
        });
        // Asked once, before the loop runs. Without content the shell does the saving.
        shell.setHandlersSave(content && content->ownsSettings());
        shell.setAccountHandler([&content] {
            if (content) content->accountChanged();
        });
        shell.setQuitHandler([&content] { return content && content->quit(); });
        loop->run();
    }
    return 0;
}

}  // namespace kavri_host
