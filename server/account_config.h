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
    int failedSignInsPerAccount = 5;    // from one client address within the window, then that pair waits it out
    int failedSignInsAnywhere = 50;     // for one e-mail address from all client addresses, then addresses
                                        // that never signed in to it wait it out
    int failedSignInsPerAddress = 20;   // for one client address, whatever e-mail addresses it tries
    std::chrono::seconds failedSignInWindow{900};
    std::chrono::seconds knownAddressLifetime{30 * 24 * 3600};  // an address that signed in is known this long
    size_t knownAddresses = 10000;                              // remembered at most (the oldest go first)
    size_t pendingBrowserSignIns = 1000;
    size_t browserSignInsPerAddress = 10;                 // waiting at once, started from one client address
    std::chrono::seconds unopenedBrowserSignInLifetime{120};  // a sign-in whose page was never opened ends then
    size_t ticketsPerDevice = 16;  // the oldest unused ticket goes first
    size_t devicesPerAccount = 50;
};

}  // namespace kavri_platform
