/*
 * Drives a HostSession through fake peers, a fake clock and a captured log, so that no network or
 * real waiting is involved. A test calls build, fires events on the peer the factory made last,
 * advances the clock and calls checkRebuild, which is where the timed decisions are made. Results
 * are read from the callback counters, from what the fake peer recorded, and from takeSignals,
 * which empties the queue as it returns it. Events reach the session through the peer's own events
 * object, which is how a replaced peer can still be made to speak.
 */
#include "session/host_session.h"

#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePeer;
using testing::FakePeerFactory;
using testing::LogCapture;

// Shared setup: the callbacks handed to the session do no more than count or store, so a test can
// tell exactly which of them ran and how often.
class HostSessionTest : public ::testing::Test {
protected:
    HostSessionTest() {
        HostSession::Callbacks callbacks;
        callbacks.onKeyframeRequest = [this] { ++keyframeRequests; };
        callbacks.onVideoOpen = [this] { ++videoOpens; };
        callbacks.onControlMessage = [this](const nlohmann::json& message) { messages.push_back(message); };
        callbacks.onControlBinary = [this](const uint8_t* data, std::size_t size) {
            // The size is passed on explicitly because a binary message may contain zero bytes,
            // where a plain C string would end.
            binaries.emplace_back(reinterpret_cast<const char*>(data), size);
        };
        callbacks.onControlOpen = [this] { ++opens; };
        callbacks.onControlClosed = [this] { ++closes; };
        callbacks.onSignalQueued = [this] { ++queuedNotes; };
        session = std::make_unique<HostSession>(factory, IceConfiguration{}, "kavri-host-42", callbacks, clock.clock());
    }

    // The returned reference is to the newest peer. Tests keep such references across later builds
    // to see what happened to the peer that was replaced.
    FakePeer& build(const std::string& viewer = "viewer-a", const std::string& reason = "hello") {
        session->build(viewer, reason);
        return factory->last();
    }
    // Builds and connects a peer whose offer went out.
    FakePeer& connectedPeer(const std::string& viewer = "viewer-a") {
        FakePeer& peer = build(viewer);
        peer.events.onGatheringComplete();
        peer.become(PeerState::Connected);
        // Empties the queue of the offer, so that a later takeSignals shows just what the test
        // itself caused.
        session->takeSignals();
        return peer;
    }

    LogCapture log;
    FakeClock clock;
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    int keyframeRequests = 0;
    int videoOpens = 0;
    int opens = 0;
    int closes = 0;
    int queuedNotes = 0;
    std::vector<nlohmann::json> messages;
    std::vector<std::string> binaries;
    // Declared last, so it is destroyed first: the callbacks capture this fixture, and the
    // counters and lists they write to must outlive the session.
    std::unique_ptr<HostSession> session;
};

TEST_F(HostSessionTest, EachBuildTakesTheNextSsrcAndReplacesTheOldPeerFirst) {
    FakePeer& first = build("viewer-a", "hello");
    // The first build uses the base value and each later one adds 1, so two peers in a row do not
    // share a video SSRC.
    EXPECT_EQ(first.setup.videoSsrc, 0x4B480000u);
    EXPECT_TRUE(first.localDescriptionAsked);
    EXPECT_EQ(closes, 0);

    FakePeer& second = build("viewer-b", "hello, viewer lost kavri-host-1");
    EXPECT_EQ(second.setup.videoSsrc, 0x4B480001u);
    EXPECT_EQ(first.closeCount, 1);
    EXPECT_EQ(second.closeCount, 0);
    // The first peer's control channel was never reported open, yet replacing the peer still
    // reports one close. The very first build reported none, as there was nothing to replace.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(session->builds(), 2);
    EXPECT_EQ(session->viewer(), "viewer-b");
    EXPECT_TRUE(log.has("session: build #1 for viewer-a (hello)"));
    EXPECT_TRUE(log.has("session: build #2 for viewer-b (hello, viewer lost kavri-host-1)"));
}

TEST_F(HostSessionTest, OfferGoesOutOnceOnGatheringCompleteAndLaterCandidatesAreTrickled) {
    FakePeer& peer = build();
    peer.events.onLocalCandidate("candidate:early", "video");  // part of the offer's SDP
    peer.events.onGatheringComplete();
    peer.events.onGatheringComplete();
    peer.events.onLocalCandidate("candidate:late", "video");

    const auto signals = session->takeSignals();
    // Four events give two signals: the early candidate is already inside the offer and the second
    // gathering event must not send the offer again.
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].first, "viewer-a");
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // as a string.
    EXPECT_EQ(signals[0].second.dump(), R"({"sdp":"v=0 offer","streamSessionId":"kavri-host-42","type":"offer"})");
    EXPECT_EQ(signals[1].second.dump(),
              R"({"candidate":{"candidate":"candidate:late","sdpMLineIndex":0,"sdpMid":"video"},)"
              R"("streamSessionId":"kavri-host-42","type":"ice-candidate"})");
    EXPECT_TRUE(session->takeSignals().empty());
    EXPECT_TRUE(log.has("session: offer sent"));
}

// Trickle ICE: the offer does not wait for gathering, and whoever flushes the queue hears of each
// signal at once.
TEST_F(HostSessionTest, OfferGoesOutTheMomentItIsSetAndTheSessionNegotiatesUntilConnected) {
    FakePeer& peer = build();
    EXPECT_TRUE(session->viewerConnecting());
    EXPECT_FALSE(session->negotiating()) << "no offer out yet";
    peer.events.onOfferReady();
    EXPECT_TRUE(session->negotiating());
    peer.events.onLocalCandidate("candidate:1", "video");
    peer.events.onGatheringComplete();
    // One note for the offer and one for the candidate. Gathering completes after the offer has
    // gone out, so it queues nothing and adds no note.
    EXPECT_EQ(queuedNotes, 2);
    const auto signals = session->takeSignals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].second["type"], "offer");
    EXPECT_EQ(signals[1].second["candidate"]["candidate"], "candidate:1");

    peer.become(PeerState::Connecting);
    EXPECT_TRUE(session->negotiating());
    peer.become(PeerState::Connected);
    EXPECT_FALSE(session->negotiating());
    EXPECT_FALSE(session->viewerConnecting());
    peer.become(PeerState::Failed);
    EXPECT_FALSE(session->viewerConnecting());
}

TEST_F(HostSessionTest, OfferFallsBackToWhatWasGatheredAfterThreeSeconds) {
    build();
    // The limit is exclusive: at exactly 3000 ms nothing is sent, and 1 ms later the next
    // checkRebuild sends the offer without the gathering event.
    clock.advance(3000ms);
    session->checkRebuild();
    EXPECT_TRUE(session->takeSignals().empty());
    clock.advance(1ms);
    session->checkRebuild();
    const auto signals = session->takeSignals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].second["type"], "offer");
}

TEST_F(HostSessionTest, OfferNotReadyAtTheFallbackGoesOutOnceItIs) {
    FakePeer& peer = build();
    // Without a local description there is nothing to send when the fallback is due. The session
    // must stay ready to send, so that a later checkRebuild picks the offer up.
    peer.sdp.reset();
    clock.advance(3001ms);
    session->checkRebuild();
    EXPECT_TRUE(session->takeSignals().empty());
    peer.sdp = "v=0 late offer";
    session->checkRebuild();
    const auto signals = session->takeSignals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].second["sdp"], "v=0 late offer");
    // The gathering event arrives after the fallback has already sent the offer; neither it nor
    // another check may send a second one.
    peer.events.onGatheringComplete();
    session->checkRebuild();
    EXPECT_TRUE(session->takeSignals().empty()) << "sent once";
}

TEST_F(HostSessionTest, EarlyCandidatesAndDeviceNamesAreBounded) {
    FakePeer& peer = build();
    for (int i = 0; i < 1000; ++i) session->onRemoteCandidate("viewer-a", "candidate:" + std::to_string(i), "video");
    session->onAnswer("viewer-a", "v=0 answer");
    // Candidates that arrive before the answer are held up to a fixed number. The front is still
    // candidate:0, so when the store is full the newcomers are dropped and not the oldest.
    ASSERT_EQ(peer.remoteCandidates.size(), HostSession::kMaxEarlyCandidates);
    EXPECT_EQ(peer.remoteCandidates.front(), "candidate:0|video");

    session->setViewerDevice("viewer-a", "Pixel");
    for (int i = 0; i < 500; ++i) session->setViewerDevice("agent-" + std::to_string(i), "Phone");
    EXPECT_EQ(session->viewerDevice(), "Pixel") << "the viewer's own name is kept";
    int kept = 0;
    for (int i = 0; i < 500; ++i) kept += !session->deviceOf("agent-" + std::to_string(i)).empty();
    // Strictly fewer than the maximum, because the viewer's own entry takes one of the places.
    // Unlike the candidates, the newest name is kept here, so older ones have to make room.
    EXPECT_LT(kept, static_cast<int>(HostSession::kMaxDevices));
    EXPECT_EQ(session->deviceOf("agent-499"), "Phone");
}

// One row of the rebuild rules. Both times are measured back from the moment of the check, so
// sinceStateChange must not exceed sinceCreation.
struct RebuildCase {
    const char* name;
    PeerState state;
    std::chrono::milliseconds sinceCreation;
    std::chrono::milliseconds sinceStateChange;
    const char* reason;  // nullptr: no rebuild
    friend void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.name; }
};

class RebuildPolicyTest : public HostSessionTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildPolicyTest, DecidesFromStateAndTime) {
    const RebuildCase& c = GetParam();
    FakePeer& peer = build();
    // Sends the offer first, so that the offer fallback plays no part in what the check does.
    peer.events.onGatheringComplete();
    // Splits the peer's age around the state change. For ConnectingAfterThirtySeconds that is 1001
    // ms before and 29000 ms after: the rebuild comes although the state itself is younger than 30
    // s, so a peer that is still connecting is judged by its age since creation. For Disconnected
    // the time since the change counts: 10000 ms of age with 4000 ms in that state is still kept.
    clock.advance(c.sinceCreation - c.sinceStateChange);
    if (c.state != PeerState::New) peer.become(c.state);
    clock.advance(c.sinceStateChange);
    session->checkRebuild();
    if (c.reason == nullptr) {
        EXPECT_EQ(session->builds(), 1);
        EXPECT_EQ(peer.closeCount, 0);
    } else {
        EXPECT_EQ(session->builds(), 2);
        EXPECT_EQ(peer.closeCount, 1);
        EXPECT_TRUE(log.has(std::string("session: build #2 for viewer-a (") + c.reason + ")"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildPolicyTest,
    ::testing::Values(RebuildCase{"NewWithinThirtySeconds", PeerState::New, 30000ms, 30000ms, nullptr},
                      RebuildCase{"NewAfterThirtySeconds", PeerState::New, 30001ms, 30001ms, "reconnect: pc new"},
                      RebuildCase{"ConnectingAfterThirtySeconds", PeerState::Connecting, 30001ms, 29000ms,
                                  "reconnect: pc connecting"},
                      RebuildCase{"ConnectedLongAgo", PeerState::Connected, 600000ms, 590000ms, nullptr},
                      RebuildCase{"DisconnectedFourSeconds", PeerState::Disconnected, 10000ms, 4000ms, nullptr},
                      RebuildCase{"DisconnectedLonger", PeerState::Disconnected, 10000ms, 4001ms,
                                  "reconnect: pc disconnected"},
                      RebuildCase{"FailedAtOnce", PeerState::Failed, 1000ms, 0ms, "reconnect: pc failed"},
                      RebuildCase{"ClosedAtOnce", PeerState::Closed, 1000ms, 0ms, "reconnect: pc closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostSessionTest, DisconnectedPeerThatRecoversIsKept) {
    FakePeer& peer = connectedPeer();
    peer.become(PeerState::Disconnected);
    // 3 s is within the 4 s allowed for a disconnected peer, so this check must leave it alone.
    clock.advance(3000ms);
    session->checkRebuild();
    peer.become(PeerState::Connected);
    // 13 s have now passed since the disconnection. If recovering did not end that wait, this
    // check would rebuild a working connection.
    clock.advance(10000ms);
    session->checkRebuild();
    EXPECT_EQ(session->builds(), 1);
    EXPECT_TRUE(session->connected());
}

TEST_F(HostSessionTest, GivesUpAfterEightRebuildsInARowAndAtOnceAfterTheNextFailure) {
    build();
    for (int i = 0; i < 8; ++i) {
        factory->last().become(PeerState::Failed);
        session->checkRebuild();
    }
    // One build for the hello plus eight rebuilds. The ninth failure below adds none; it closes
    // the last peer instead.
    EXPECT_EQ(session->builds(), 9);
    factory->last().become(PeerState::Failed);
    session->checkRebuild();
    EXPECT_EQ(session->builds(), 9);
    EXPECT_EQ(factory->last().closeCount, 1);
    EXPECT_TRUE(log.has("session: giving up after 8 rebuilds; waiting for the viewer"));
    EXPECT_TRUE(log.has("session: closed"));
    EXPECT_FALSE(session->connected());
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(session->viewer(), "viewer-a");

    // A new hello builds once more; its failure gives up at once.
    build();
    factory->last().become(PeerState::Failed);
    session->checkRebuild();
    // Nine builds plus the one for the hello. A new build does not clear the count of failures, so
    // this single failure ends the session again; reaching Connected is what clears it, as the
    // next test shows.
    EXPECT_EQ(session->builds(), 10);
    EXPECT_FALSE(session->busy());
}

TEST_F(HostSessionTest, ReachingConnectedStartsTheFailureCountAgain) {
    build();
    for (int i = 0; i < 7; ++i) {
        factory->last().become(PeerState::Failed);
        session->checkRebuild();
    }
    factory->last().become(PeerState::Connected);
    for (int i = 0; i < 8; ++i) {
        factory->last().become(PeerState::Failed);
        session->checkRebuild();
    }
    // One first build, 7 rebuilds before the connection and 8 after it make 16. Had the count not
    // started again, the session would have given up at 9 builds.
    EXPECT_EQ(session->builds(), 16);
    EXPECT_TRUE(session->busy());
}

TEST_F(HostSessionTest, EventsOfAReplacedPeerAreIgnored) {
    FakePeer& old = connectedPeer("viewer-a");
    FakePeer& current = build("viewer-b");
    keyframeRequests = 0;
    old.events.onControlText(R"({"t":"move"})");
    old.events.onControlBinary(reinterpret_cast<const uint8_t*>("x"), 1);
    old.events.onControlOpen();
    old.events.onKeyframeRequest();
    // If this reached the session, it would take the current viewer's peer for failed.
    old.become(PeerState::Failed);
    old.events.onGatheringComplete();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(binaries.empty());
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(keyframeRequests, 0);
    // The current peer has not offered yet, so any signal found here could only have come from the
    // old one.
    EXPECT_TRUE(session->takeSignals().empty());
    EXPECT_TRUE(session->busy());

    current.events.onControlText(R"({"t":"move"})");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["t"], "move");
}

TEST_F(HostSessionTest, ControlChannelTextIsParsedBinaryPassedInvalidDropped) {
    FakePeer& peer = connectedPeer();
    peer.events.onControlOpen();
    peer.events.onControlText("not json {");
    peer.events.onControlText("[1,2]");
    peer.events.onControlText(std::string(100000, '[') + std::string(100000, ']'));  // too deep to hand on
    peer.events.onControlBinary(reinterpret_cast<const uint8_t*>("\0\1\2"), 3);
    EXPECT_EQ(opens, 1);
    // Of the three texts just the array gets through: a message need not be an object to be handed
    // on, so whoever receives it has to check its shape.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], nlohmann::json::parse("[1,2]"));
    ASSERT_EQ(binaries.size(), 1u);
    EXPECT_EQ(binaries[0], std::string("\0\1\2", 3));
}

// A new viewer's key frame is owed at once; one after picture loss may wait: they are told apart.
TEST_F(HostSessionTest, VideoOpenAndPictureLossAreToldApart) {
    EXPECT_FALSE(session->videoOpen());
    FakePeer& peer = connectedPeer();
    // videoOpen() follows the peer's state and is already true before the onVideoOpen event is
    // fired. The event drives a separate callback, counted in videoOpens.
    EXPECT_TRUE(session->videoOpen());
    peer.events.onVideoOpen();
    peer.events.onKeyframeRequest();
    peer.events.onKeyframeRequest();
    EXPECT_EQ(videoOpens, 1);
    EXPECT_EQ(keyframeRequests, 2);
    peer.become(PeerState::Disconnected);
    EXPECT_FALSE(session->videoOpen());
}

TEST_F(HostSessionTest, AnswerAppliesOnceThenEarlyCandidatesInArrivalOrder) {
    FakePeer& peer = build();
    session->onRemoteCandidate("viewer-a", "candidate:1", "video");
    // An empty candidate carries no address and is dropped, as is the one from another agent
    // below. Neither may show up among those applied after the answer.
    session->onRemoteCandidate("viewer-a", "", "video");
    session->onRemoteCandidate("someone-else", "candidate:x", "video");
    session->onRemoteCandidate("viewer-a", "candidate:2", "audio");
    // Candidates are held back until an answer has been applied, since a peer can't use them
    // before it knows the remote description.
    EXPECT_TRUE(peer.remoteCandidates.empty());

    session->onAnswer("someone-else", "v=0 wrong");
    EXPECT_TRUE(peer.answers.empty());
    session->onAnswer("viewer-a", "v=0 answer");
    // The first answer that is accepted settles the negotiation; a repeat from the same viewer
    // must not reach the peer.
    session->onAnswer("viewer-a", "v=0 second");
    EXPECT_EQ(peer.answers, std::vector<std::string>{"v=0 answer"});
    EXPECT_EQ(peer.remoteCandidates, (std::vector<std::string>{"candidate:1|video", "candidate:2|audio"}));
    EXPECT_TRUE(log.has("session: answer applied"));

    session->onRemoteCandidate("viewer-a", "candidate:3", "video");
    EXPECT_EQ(peer.remoteCandidates.back(), "candidate:3|video");
}

TEST_F(HostSessionTest, RefusedAnswerIsLoggedAndLeavesThePeerWaiting) {
    FakePeer& peer = build();
    peer.answerError = "bad sdp";
    session->onRemoteCandidate("viewer-a", "candidate:1", "video");
    session->onAnswer("viewer-a", "garbage");
    EXPECT_TRUE(log.has("session: answer refused: bad sdp"));
    // A refused answer must not release the held candidates or discard them: they are still there
    // for the good answer below, which is accepted because a refusal doesn't count as the one
    // answer.
    EXPECT_TRUE(peer.remoteCandidates.empty());
    peer.answerError.clear();
    session->onAnswer("viewer-a", "v=0 good");
    EXPECT_EQ(peer.remoteCandidates, std::vector<std::string>{"candidate:1|video"});
}

// One selected candidate pair with the log line and the short path name expected for it.
struct PathCase {
    const char* local;
    const char* remote;
    const char* address;
    const char* line;
    const char* path;
};

// A relay at either end makes the path "relay", and the rows without one give "direct". The
// address in the log line is the local one, with "?" when it is empty.
TEST_F(HostSessionTest, PathReportNamesTheSelectedPair) {
    const PathCase cases[] = {
        {"host", "host", "127.0.0.1", "session: path host/host via 127.0.0.1", "direct"},
        {"srflx", "relay", "", "session: path srflx/relay via ?", "relay"},
        {"relay", "prflx", "10.0.0.1", "session: path relay/prflx via 10.0.0.1", "relay"},
    };
    for (const auto& c : cases) {
        FakePeer& peer = build();
        peer.pair = CandidatePair{{c.local, c.address}, {c.remote, "1.2.3.4"}};
        EXPECT_EQ(session->path(), "");
        peer.become(PeerState::Connected);
        EXPECT_TRUE(log.has(c.line)) << c.line;
        EXPECT_EQ(session->path(), c.path);
        peer.become(PeerState::Disconnected);
        // The path describes a live connection, so it goes back to empty as soon as the peer is
        // disconnected.
        EXPECT_EQ(session->path(), "");
    }
    // No pair is set on this peer: connecting must still work and leave the path empty.
    FakePeer& unknown = build();
    unknown.become(PeerState::Connected);
    EXPECT_EQ(session->path(), "");
    EXPECT_TRUE(log.has("session: pc connected"));
}

TEST_F(HostSessionTest, SendingGoesOnlyToOpenTracksAndChannel) {
    const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
    // No peer exists yet. Sending must do nothing, and the readings fall back to 0 bytes buffered
    // and -1 for an unknown round trip.
    session->sendVideo(bytes, sizeof bytes, 1.0);
    EXPECT_FALSE(session->sendControl({{"t", "info"}}));
    EXPECT_EQ(session->bufferedAmount(), 0u);
    EXPECT_EQ(session->rttMs(), -1);

    FakePeer& peer = build();
    session->sendVideo(bytes, sizeof bytes, 1.0);
    session->sendAudio(bytes, sizeof bytes, 1.0);
    // The peer exists but isn't connected, so media is dropped and not queued. The size of 1
    // checked after connecting confirms that these frames don't turn up late.
    EXPECT_TRUE(peer.video.empty());
    EXPECT_TRUE(peer.audio.empty());

    peer.become(PeerState::Connected);
    peer.channelOpen = true;
    peer.buffered = 1234;
    peer.rtt = 17;
    session->sendVideo(bytes, sizeof bytes, 2.5);
    session->sendAudio(bytes, 3, 2.52);
    EXPECT_TRUE(session->sendControl({{"t", "info"}, {"control", true}}));
    EXPECT_TRUE(session->sendBinary(bytes, 2));
    ASSERT_EQ(peer.video.size(), 1u);
    EXPECT_EQ(peer.video[0].second, 2.5);
    ASSERT_EQ(peer.audio.size(), 1u);
    EXPECT_EQ(peer.texts, std::vector<std::string>{R"({"control":true,"t":"info"})"});
    EXPECT_EQ(peer.binaries.size(), 1u);
    EXPECT_EQ(session->bufferedAmount(), 1234u);
    EXPECT_EQ(session->rttMs(), 17);

    // The peer reports a failed send as text. The session logs it and carries on, with nothing
    // returned to the caller.
    peer.videoError = "flushing";
    session->sendVideo(bytes, sizeof bytes, 2.6);
    EXPECT_TRUE(log.has("session: video send failed: flushing"));
}

TEST_F(HostSessionTest, CloseKeepsTheViewerAndSignalsWithoutViewerAreDropped) {
    // Before the first build there is no viewer to address, so the signal is thrown away and not
    // kept for whoever comes next.
    session->queueSignalToViewer({{"type", "offer"}});
    EXPECT_TRUE(session->takeSignals().empty());
    connectedPeer();
    session->close();
    session->close();
    // The second close finds no peer, so it neither reports another close nor closes the peer
    // twice.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(factory->last().closeCount, 1);
    EXPECT_EQ(session->viewer(), "viewer-a");
    EXPECT_FALSE(session->connected());
    EXPECT_EQ(session->builds(), 1);
    // After a deliberate close there is no peer to judge, so the check must not bring the session
    // back, even though the viewer's name is still known.
    session->checkRebuild();
    EXPECT_EQ(session->builds(), 1);
}

TEST_F(HostSessionTest, FailedPeerCreationLeavesTheSessionAsItWas) {
    connectedPeer();
    factory->failCreate = true;
    // The working connection has to survive a failed creation, so build must obtain the new peer
    // before it closes the old one or changes the viewer.
    session->build("viewer-b", "hello");
    EXPECT_EQ(session->viewer(), "viewer-a");
    EXPECT_TRUE(session->connected());
    EXPECT_TRUE(log.has("session: build failed for viewer-b (hello)"));
}

}  // namespace
}  // namespace kavri_host
