/*
 * Works out a lost connection from observed signs; only a Connected library state is ever
 * overridden.
 */
#include "session/derived_peer_state.h"

namespace kavri_host {

PeerState DerivedPeerState::effective() const {
    if (library == PeerState::Connected && (associationLost || channelLost || rtcpSilent)) return PeerState::Disconnected;
    return library;
}

std::optional<bool> rtcpSilent(int64_t now, int64_t lastRtcp, int64_t connectedAt, int64_t lastMediaSent) {
    const int64_t since = lastRtcp != 0 ? lastRtcp : connectedAt;
    if (since == 0) return std::nullopt;
    const auto allowed = std::chrono::nanoseconds(lastRtcp != 0 ? kRtcpSilence : kFirstRtcpWait).count();
    // After a report at 10 s, silence needs now past 13 s and media sent after 11.5 s.
    return now - since > allowed && lastMediaSent - since > allowed / 2;
}

}  // namespace kavri_host
