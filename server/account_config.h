#pragma once

#include "secrets.h"

#include <chrono>
#include <cstddef>

namespace kavri_platform {

// The account service's lifetimes and limits.
struct AccountConfig {
    int passwordIterations = kPasswordIterations;  // for passwords hashed from now on
    std::chrono::seconds sessionLifetime{7 * 24 * 3600};
    std::chrono::seconds ticketLifetime{120};
    std::chrono::seconds browserSignInLifetime{600};
    std::chrono::seconds onlineWindow{90};  // a PC whose last heartbeat is older counts as offline
    int failedSignInsPerAccount = 5;        // within the window, then that e-mail address waits it out
    int failedSignInsPerAddress = 20;       // the same for one client address
    std::chrono::seconds failedSignInWindow{900};
    size_t pendingBrowserSignIns = 1000;
    size_t ticketsPerDevice = 16;  // the oldest unused ticket goes first
};

}  // namespace kavri_platform
