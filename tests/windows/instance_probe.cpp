// A stand-in for the host's entry with only its single-instance part: the first start runs a main
// loop that serves the later starts' requests, a later start hands over to it, and --quit asks it
// to end. The first start appends the requests it served to the file named after --served.
#include "app/entry.h"
#include "platform/main_loop.h"
#include "platform/single_instance.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace kavri_host;
    std::string served;
    bool quit = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quit") quit = true;
        else if (argument == "--served" && i + 1 < argc) served = argv[++i];
    }
    auto instance = platform::makeSingleInstance({});
    if (quit) return requestQuit(*instance);
    auto lock = instance->acquire();
    if (!lock) {
        instance->send(platform::InstanceRequest::Show);
        return 0;
    }
    auto loop = platform::makeMainLoop();
    auto listener = instance->listen([&](platform::InstanceRequest request) {
        loop->post([&, request] {
            if (request == platform::InstanceRequest::Quit) {
                loop->quit();
                return;
            }
            if (std::FILE* file = std::fopen(served.c_str(), "a")) {
                std::fputs(request == platform::InstanceRequest::Show ? "show\n" : "other\n", file);
                std::fclose(file);
            }
        });
    });
    if (!listener) return 1;
    loop->run();
    return 0;
}
