#include "app/entry.h"
#include "host/headless_sharing.h"

int main(int argc, char** argv) {
    return kavri_host::runProgram(std::vector<std::string>(argv + 1, argv + argc),
                                  [](kavri_host::platform::MainLoop&, const kavri_host::CommandLine&) {
                                      return kavri_host::startHeadlessSharing();
                                  });
}
