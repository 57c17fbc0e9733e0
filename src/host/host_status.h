#pragma once

#include <cstdint>
#include <string>

namespace kavri_host {

// What the host is doing now; copied out whole for the tray.
struct HostStatus {
    bool running = false;
    bool connected = false;
    bool controlled = false;  // connected, control allowed, and input arrived less than 3 s ago
    std::string viewer;
    std::string error;
    std::string channelSession;
    std::string viewerDevice;
    std::string path;  // "relay" or "direct" while connected
    std::string shareName;
    std::string hint;  // while nothing is shared: what the user should do, e.g. "Pick a window to share."
    bool minimized = false;
    int rttMs = -1;
    double fps = 0;
    bool allowControl = true;
    uint64_t framesEncoded = 0;
    uint64_t inputEvents = 0;
    int builds = 0;
    // A power action the phone set a timer for ("" when none), and the whole seconds it has left.
    std::string powerPending;
    int64_t powerSecondsLeft = 0;
};

}  // namespace kavri_host
