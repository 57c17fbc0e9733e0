// kavri-platform: the local platform server (messaging channel service, viewer page).
#include "app/log.h"
#include "platform_server.h"
#include "server_options.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const kavri_platform::ParsedCommandLine parsed =
        kavri_platform::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    kavri_platform::PlatformServer server(*parsed.options);
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "kavri-platform: %s\n", error.c_str());
        return 1;
    }
    kavri_host::logLine("platform: listening on " + server.baseUrl());
    server.run();
    return 0;
}
