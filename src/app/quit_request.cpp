#include "app/entry.h"

namespace kavri_host {

// Apart from the rest of the entry: the Windows build runs it with nothing else of the program.
int requestQuit(platform::SingleInstance& instance, std::chrono::milliseconds wait) {
    if (!instance.send(platform::InstanceRequest::Quit)) return 1;
    if (!instance.lockExists()) return 0;
    return instance.waitForRelease(wait) ? 0 : 2;
}

}  // namespace kavri_host
