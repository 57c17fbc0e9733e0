#pragma once

#include "session/peer_connection.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri_host {

// The peer library reports neither "disconnected" nor "closed" on its own: both come from what the
// host observes beside the library's state.
struct DerivedPeerState {
    PeerState library = PeerState::New;
    bool associationLost = false;  // the data channel's association died with the browser
    bool channelLost = false;      // the viewer closed the control channel
    bool rtcpSilent = false;       // the viewer stopped sending receiver reports

    PeerState effective() const;
};

// Chromium sends receiver reports about every second; this long without one, the viewer is gone.
constexpr std::chrono::milliseconds kRtcpSilence{3000};
// Before the first report, allow longer: a viewer killed right after connecting sent none.
constexpr std::chrono::milliseconds kFirstRtcpWait{10000};

// Whether the viewer has gone silent, from steady-clock nanoseconds (0 = never); nothing while
// there is neither a report nor a connection to count from. A viewer reports only on media it
// receives, so silence counts only while media kept going out.
std::optional<bool> rtcpSilent(int64_t now, int64_t lastRtcp, int64_t connectedAt, int64_t lastMediaSent);

}  // namespace kavri_host
