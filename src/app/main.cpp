/*
 * Runs the commands that end at once, in the order usage, autostart and account, and starts the
 * host only when none of them applies. The factory given to runProgram is called after the
 * instance lock is taken and chooses between tray and headless content.
 */
#include "app/entry.h"
#include "host/account_commands.h"
#include "tray/autostart.h"
#include "tray/headless_shell.h"
#include "tray/tray_program.h"

#include <cstdlib>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const kavri_host::CommandLine line = kavri_host::parseCommandLine(arguments);
    if (const auto code = kavri_host::answerUsage(line)) return *code;
    // "--autostart" with a wrong value leaves this empty; runProgram reports it later.
    if (line.autostart) return kavri_host::runAutostartCommand(*line.autostart);
    if (const auto code = kavri_host::runAccountCommand(arguments)) return *code;
    return kavri_host::runProgram(arguments, [](kavri_host::platform::MainLoop& loop, const kavri_host::CommandLine& line) {
        // A server without a desktop (or a virtual one, KAVRI_HOST_HEADLESS=1) keeps sharing as the
        // account link says, with no windows.
        const char* display = std::getenv("DISPLAY");
        const char* headless = std::getenv("KAVRI_HOST_HEADLESS");
        // Only the exact value "1" forces headless mode; "true" does not.
        const bool windows = display != nullptr && *display != '\0' && (headless == nullptr || std::string(headless) != "1");
        if (windows)
            if (auto tray = kavri_host::startTrayProgram(loop, line)) return tray;
        // Also reached when the tray program gives nothing despite a display.
        return kavri_host::startHeadlessShell(loop);
    });
}
