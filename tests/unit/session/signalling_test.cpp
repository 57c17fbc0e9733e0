#include "session/signalling.h"

#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

#include <set>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakePeer;
using testing::FakePeerFactory;
using testing::LogCapture;

class SignallingTest : public ::testing::Test {
protected:
    SignallingTest()
        : session(factory, IceConfiguration{}, "kavri-host-7", HostSession::Callbacks{}, clock.clock()),
          signalling(session, "kavri-host", [this](const std::string& agent, const json&) {
              admissionAsked.push_back(agent);
              if (refuse.count(agent) == 0) return true;
              session.queueSignal(agent, {{"type", "kavri-host-refused"}});
              return false;
          }) {}

    void receive(const std::string& from, const json& signal, const std::string& type = "webrtc-signaling") {
        signalling.handle(type, from, signal.dump());
    }
    void hello(const std::string& from, json members = json::object()) {
        members["type"] = "kavri-host-hello";
        receive(from, members);
    }
    // A viewer that said hello and whose peer is connected, with no signals left queued.
    FakePeer& connectedViewer(const std::string& from, const std::string& device) {
        hello(from, {{"device", device}});
        FakePeer& peer = factory->last();
        peer.events.onGatheringComplete();
        peer.become(PeerState::Connected);
        session.takeSignals();
        clock.advance(10s);
        return peer;
    }
    std::vector<std::pair<std::string, std::string>> sent() {
        std::vector<std::pair<std::string, std::string>> out;
        Signalling::flush(session, [&](const std::string& to, const std::string& content) {
            out.emplace_back(to, content);
            return true;
        });
        return out;
    }

    LogCapture log;
    FakeClock clock;
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    std::set<std::string> refuse;
    std::vector<std::string> admissionAsked;
    HostSession session;
    Signalling signalling;
};

TEST_F(SignallingTest, IgnoresWhatIsNotASignalForTheHost) {
    signalling.handle("chat", "viewer-a", R"({"type":"kavri-host-hello"})");
    signalling.handle("webrtc-signaling", "kavri-host", R"({"type":"kavri-host-hello"})");
    signalling.handle("webrtc-signaling", "viewer-a", "not json");
    signalling.handle("webrtc-signaling", "viewer-a", R"(["kavri-host-hello"])");
    signalling.handle("webrtc-signaling", "viewer-a", R"({"type":7})");
    signalling.handle("webrtc-signaling", "viewer-a", R"({"type":"dance"})");
    EXPECT_EQ(session.builds(), 0);
    EXPECT_TRUE(log.lines().empty());

    signalling.handle("CHAT_WEBRTC_SIGNAL", "viewer-a", R"({"type":"kavri-host-hello"})");
    EXPECT_EQ(session.builds(), 1);
    EXPECT_TRUE(log.has("session: build #1 for viewer-a (hello)"));
}

TEST_F(SignallingTest, HelloFromTheLiveViewerChangesNothing) {
    connectedViewer("viewer-a", "Phone");
    const auto before = log.lines().size();
    hello("viewer-a", {{"have", "kavri-host-7"}});
    EXPECT_EQ(session.builds(), 1);
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_EQ(admissionAsked.size(), 1u);
}

TEST_F(SignallingTest, SameViewerBuildsAgainOnlyAfterFourSeconds) {
    hello("viewer-a");
    clock.advance(1s);
    hello("viewer-a");
    EXPECT_EQ(session.builds(), 1);
    clock.advance(4s);
    hello("viewer-a", {{"have", "kavri-host-old"}});
    EXPECT_EQ(session.builds(), 2);
    EXPECT_TRUE(log.has("session: build #2 for viewer-a (hello, viewer lost kavri-host-old)"));

    // Not connected, so even the current stream session id asks for a new peer.
    clock.advance(5s);
    hello("viewer-a", {{"have", "kavri-host-7"}});
    EXPECT_EQ(session.builds(), 3);
}

TEST_F(SignallingTest, NewDeviceWithoutTakeIsToldThePcIsInUse) {
    FakePeer& live = connectedViewer("viewer-a", "Anna's phone");
    hello("viewer-b", {{"device", "Tablet"}, {"take", false}});
    EXPECT_EQ(session.builds(), 1);
    EXPECT_EQ(live.closeCount, 0);
    EXPECT_EQ(session.viewer(), "viewer-a");
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_pair(std::string("viewer-b"), std::string(R"({"by":"Anna's phone","type":"kavri-host-taken"})")));
    EXPECT_TRUE(log.has("session: told viewer-b the PC is in use (Anna's phone)"));
}

TEST_F(SignallingTest, NewDeviceWithoutTakeMemberTakesOverAndThePreviousViewerIsTold) {
    FakePeer& live = connectedViewer("viewer-a", "Anna's phone");
    hello("viewer-b", {{"device", "Tablet"}});
    EXPECT_EQ(session.builds(), 2);
    EXPECT_EQ(live.closeCount, 1);
    EXPECT_EQ(session.viewer(), "viewer-b");
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_pair(std::string("viewer-a"), std::string(R"({"by":"Tablet","type":"kavri-host-taken"})")));
}

TEST_F(SignallingTest, ReloadedPageWithWasTakesOverWithoutTellingItsOldSelf) {
    connectedViewer("viewer-a", "Phone");
    hello("viewer-a2", {{"was", "viewer-a"}, {"take", false}, {"have", "kavri-host-7"}});
    EXPECT_EQ(session.builds(), 2);
    EXPECT_EQ(session.viewer(), "viewer-a2");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.has("session: build #2 for viewer-a2 (hello, viewer lost kavri-host-7)"));
}

TEST_F(SignallingTest, TakingOverAFailedPeerNeedsNoPermission) {
    FakePeer& peer = connectedViewer("viewer-a", "");
    peer.become(PeerState::Failed);
    hello("viewer-b", {{"take", false}});
    EXPECT_EQ(session.builds(), 2);
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "viewer-a");
    EXPECT_TRUE(log.has("session: told viewer-a the PC is in use (another device)"));
}

TEST_F(SignallingTest, DeviceNameIsCutToSixtyPrintableBytes) {
    std::string longName;
    for (int i = 0; i < 20; ++i) longName += "\xC3\xA9" "ab";  // é + two letters
    ASSERT_EQ(longName.size(), 80u);
    hello("viewer-a", {{"device", longName}});
    std::string expected;
    for (int i = 0; i < 15; ++i) expected += "ab";  // the first 60 bytes, without the two-byte letters
    EXPECT_EQ(session.deviceOf("viewer-a"), expected);
    EXPECT_EQ(Signalling::cleanDeviceName("\xE2\x98\x83\t\n"), "");
    hello("viewer-b", {{"device", "\xE2\x98\x83"}});
    EXPECT_EQ(session.deviceOf("viewer-b"), "");
    EXPECT_EQ(Signalling::cleanDeviceName("Pixel 8 ~!"), "Pixel 8 ~!");
}

TEST_F(SignallingTest, RefusedViewerGetsNoPeerButMayTryAgain) {
    refuse.insert("viewer-a");
    hello("viewer-a", {{"device", "Phone"}});
    EXPECT_EQ(session.builds(), 0);
    EXPECT_EQ(session.deviceOf("viewer-a"), "") << "an unadmitted viewer's name is not kept";
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, R"({"type":"kavri-host-refused"})");
    refuse.clear();
    hello("viewer-a", {{"device", "Phone"}});
    EXPECT_EQ(session.builds(), 1);
    EXPECT_EQ(session.deviceOf("viewer-a"), "Phone");
}

TEST_F(SignallingTest, FailedBuildTellsThePreviousViewerNothing) {
    connectedViewer("viewer-a", "Pixel");
    factory->failCreate = true;
    hello("viewer-b", {{"take", true}});
    EXPECT_EQ(session.viewer(), "viewer-a");
    EXPECT_TRUE(sent().empty()) << "viewer-a still has the PC";
    EXPECT_FALSE(log.has("session: told viewer-a the PC is in use (Pixel)"));
}

TEST_F(SignallingTest, OutsideTextIsLoggedEscapedAndCut) {
    connectedViewer("viewer-a", "Pixel");
    receive("viewer-a", {{"type", "bye"}, {"streamSessionId", "kavri-host-7"},
                         {"reason", "gone\n12:00:00 host: forged line\x1b[2J" + std::string(300, 'x')}});
    std::string byeLine;
    for (const auto& line : log.lines())
        if (line.starts_with("session: viewer said bye")) byeLine = line;
    EXPECT_TRUE(byeLine.starts_with("session: viewer said bye (gone\\n12:00:00 host: forged line\\x1B[2Jxxx")) << byeLine;
    EXPECT_LT(byeLine.size(), 160u);
    EXPECT_EQ(byeLine.find('\n'), std::string::npos);
}

TEST_F(SignallingTest, AnswerCandidatesAndByeNeedTheStreamSessionIdAndTheViewer) {
    hello("viewer-a");
    FakePeer& peer = factory->last();
    receive("viewer-a", {{"type", "ice-candidate"}, {"streamSessionId", "kavri-host-7"},
                         {"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "video"}, {"sdpMLineIndex", 3}}}});
    receive("viewer-a", {{"type", "ice-candidate"}, {"streamSessionId", "other"},
                         {"candidate", {{"candidate", "candidate:x"}, {"sdpMid", "video"}}}});
    receive("viewer-a", {{"type", "answer"}, {"streamSessionId", "other"}, {"sdp", "v=0 wrong"}});
    receive("viewer-b", {{"type", "answer"}, {"streamSessionId", "kavri-host-7"}, {"sdp", "v=0 stranger"}});
    EXPECT_TRUE(peer.answers.empty());
    receive("viewer-a", {{"type", "answer"}, {"streamSessionId", "kavri-host-7"}, {"sdp", "v=0 answer"}});
    EXPECT_EQ(peer.answers, std::vector<std::string>{"v=0 answer"});
    EXPECT_EQ(peer.remoteCandidates, std::vector<std::string>{"candidate:1|video"});

    receive("viewer-a", {{"type", "bye"}, {"streamSessionId", "other"}});
    receive("viewer-b", {{"type", "bye"}, {"streamSessionId", "kavri-host-7"}});
    EXPECT_EQ(peer.closeCount, 0);
    receive("viewer-a", {{"type", "bye"}, {"streamSessionId", "kavri-host-7"}, {"reason", "page closed"}});
    EXPECT_EQ(peer.closeCount, 1);
    EXPECT_TRUE(log.has("session: viewer said bye (page closed)"));
    EXPECT_TRUE(log.has("session: closed"));
    EXPECT_EQ(session.viewer(), "viewer-a");

    // The viewer may come back with a new hello.
    clock.advance(5s);
    hello("viewer-a");
    EXPECT_EQ(session.builds(), 2);
}

TEST_F(SignallingTest, RefusedSendsAreLoggedAndNotRetried) {
    session.queueSignal("viewer-a", {{"type", "kavri-host-taken"}, {"by", ""}});
    session.queueSignal("viewer-b", {{"type", "kavri-host-refused"}});
    std::vector<std::string> tried;
    Signalling::flush(session, [&](const std::string& to, const std::string&) {
        tried.push_back(to);
        return to == "viewer-b";
    });
    EXPECT_EQ(tried, (std::vector<std::string>{"viewer-a", "viewer-b"}));
    EXPECT_TRUE(log.has("signal: send failed (kavri-host-taken)"));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace kavri_host
