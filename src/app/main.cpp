#include "app/entry.h"
#include "host/account_commands.h"
#include "tray/autostart.h"
#include "tray/headless_shell.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const kavri_host::CommandLine line = kavri_host::parseCommandLine(arguments);
    if (const auto code = kavri_host::answerUsage(line)) return *code;
    if (line.autostart) return kavri_host::runAutostartCommand(*line.autostart);
    if (const auto code = kavri_host::runAccountCommand(arguments)) return *code;
    return kavri_host::runProgram(arguments, [](kavri_host::platform::MainLoop& loop, const kavri_host::CommandLine&) {
        return kavri_host::startHeadlessShell(loop);
    });
}
