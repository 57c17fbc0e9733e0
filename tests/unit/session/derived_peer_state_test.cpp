/*
 * Checks how observed losses and RTCP silence correct the state the peer library reports. The
 * first test sets each loss flag on a copy of a connected state; the second feeds rtcpSilent a
 * table of times.
 */
#include "session/derived_peer_state.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(DerivedPeerState, AnyObservedLossTurnsConnectedIntoDisconnectedOnly) {
    DerivedPeerState state;
    state.library = PeerState::Connected;
    EXPECT_EQ(state.effective(), PeerState::Connected);
    // Walking pointers to members tests each flag alone, so one that effective() ignored would
    // fail here.
    for (bool DerivedPeerState::*flag :
         {&DerivedPeerState::associationLost, &DerivedPeerState::channelLost, &DerivedPeerState::rtcpSilent}) {
        DerivedPeerState lost = state;
        lost.*flag = true;
        EXPECT_EQ(lost.effective(), PeerState::Disconnected);
        lost.library = PeerState::Failed;  // the library's own verdict stands
        EXPECT_EQ(lost.effective(), PeerState::Failed);
    }
}

TEST(DerivedPeerState, SilenceCountsOnlyWhileMediaKeptGoingOut) {
    struct Case {
        const char* name;
        int64_t now, lastRtcp, connectedAt, lastMediaSent;
        std::optional<bool> silent;
    };
    // Times are in nanoseconds. t0 is well above zero because 0 in the table stands for "has not
    // happened".
    const int64_t t0 = 100 * kSecond;
    const Case cases[] = {
        {"nothing to count from", t0, 0, 0, t0, std::nullopt},
        {"recent report", t0 + 2 * kSecond, t0, 0, t0 + 2 * kSecond, false},
        {"reports stopped, media flowing", t0 + 4 * kSecond, t0, 0, t0 + 4 * kSecond, true},
        {"reports stopped, media stopped too", t0 + 4 * kSecond, t0, 0, t0 + kSecond, false},
        {"first report may take longer", t0 + 8 * kSecond, 0, t0, t0 + 8 * kSecond, false},
        {"first report never came", t0 + 11 * kSecond, 0, t0, t0 + 11 * kSecond, true},
    };
    // For example, 4 s after the last report counts as silence if media went out just now, but not
    // if it stopped at 1 s.
    for (const auto& c : cases)
        EXPECT_EQ(rtcpSilent(c.now, c.lastRtcp, c.connectedAt, c.lastMediaSent), c.silent) << c.name;
}

}  // namespace
}  // namespace kavri_host
