#include "app/entry.h"
#include "host/account_commands.h"
#include "host/headless_sharing.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto code = kavri_host::answerUsage(kavri_host::parseCommandLine(arguments))) return *code;
    if (const auto code = kavri_host::runAccountCommand(arguments)) return *code;
    return kavri_host::runProgram(arguments, [](kavri_host::platform::MainLoop& loop, const kavri_host::CommandLine&) {
        return kavri_host::startHeadlessSharing(loop);
    });
}
