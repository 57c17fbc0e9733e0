/*
 * Checks joinChannel on its own and then ChannelLoop as a whole, with a scripted channel client,
 * fake peers and a clock that moves when the loop sleeps. A test queues join and pull answers on
 * the client, acts as the viewer's peer from inside the tick callback, and calls the fixture's
 * run(). That drives one loop to its end and leaves the pauses, new session ids and final session
 * id in the fixture for the checks. Since waiting is virtual, minutes of back-off take no real
 * time; the ticket check, which a worker thread does, is the one place that waits for real.
 */
#include "host/channel_loop.h"

#include "fakes/fake_channel_client.h"
#include "fakes/fake_peer.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChannelClient;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakePeerFactory;
using testing::LogCapture;
using zolta::messaging::ChannelMessage;
using zolta::messaging::MessageType;
using zolta::messaging::PullResult;

Options channelOptions() {
    Options options;
    options.channelName = "pc-channel";
    options.channelPassword = "secret";
    return options;
}

// Answers in connects are used up in order, so the number queued fixes how many tries a call may
// make: one for the session that still works, two for the stale one.
TEST(JoinChannel, SavedSessionIsTriedFirstAndReplacedWhenStale) {
    LogCapture log;
    FakeChannelClient client;
    client.connects = {FakeChannelClient::joined("saved")};
    EXPECT_EQ(joinChannel(client, channelOptions(), "saved").sessionId, "saved");
    EXPECT_TRUE(log.has("host: connected with the saved session"));

    client.connects = {FakeChannelClient::refused("session expired"), FakeChannelClient::joined("fresh")};
    EXPECT_EQ(joinChannel(client, channelOptions(), "stale").sessionId, "fresh");
    // The client collects ids over both calls: "saved" from the first, then "stale" and the empty
    // id, which asks for a fresh session, from the second.
    EXPECT_THAT(client.connectSessionIds, ElementsAre("saved", "stale", ""));
    EXPECT_TRUE(log.has("host: connected"));

    client.connects = {FakeChannelClient::refused("no such channel")};
    const auto failed = joinChannel(client, channelOptions(), "");
    EXPECT_FALSE(failed.success);
    // One try for "saved", two for "stale" and one for the empty id make four. A fifth would mean
    // the same fresh join was asked for twice.
    EXPECT_EQ(client.connectSessionIds.size(), 4u) << "no second try without a saved session";
}

class ChannelLoopTest : public ::testing::Test {
protected:
    // run() hands the loop a finished first join, so connects serves re-joins alone. Starting it
    // empty leaves just the answers a test queues itself.
    ChannelLoopTest() { client.connects.clear(); }

    // Runs the loop for the given number of iterations (or until it ends by itself).
    void run(int iterations, ChannelLoop::Callbacks callbacks = {}, Options options = channelOptions()) {
        // The callbacks hold this counter by reference. That works because the loop is a later
        // local, destroyed before the counter goes out of scope.
        int left = iterations;
        callbacks.keepRunning = [&left] { return left > 0; };
        // The test's own tick is moved into the capture before the member is overwritten, so the
        // wrapper does not call itself. The countdown comes first, which makes run(3) give exactly
        // three ticks.
        callbacks.tick = [&left, tick = std::move(callbacks.tick)] {
            --left;
            if (tick) tick();
        };
        callbacks.onChannelSession = [this](const std::string& id) { sessions.push_back(id); };
        // A pause is written down and added to the fake clock at once. The loop's time limits
        // therefore run out through its own sleeping.
        LoopTime time{[this] { return clock.now; }, [this](std::chrono::milliseconds step) {
                          sleeps.push_back(step);
                          clock.advance(step);
                      },
                      {}};
        // The join result stands for session "s1" with global offset 10 and local offset 3, from
        // which the first pull has to start.
        ChannelLoop loop(options, &client, FakeChannelClient::joined("s1", 10, 3), session, std::move(callbacks), time);
        loop.run();
        finalSession = loop.sessionId();
    }

    static ChannelMessage signal(const std::string& from, const json& content) {
        ChannelMessage message;
        message.from = from;
        message.type = MessageType::WEBRTC_SIGNALING;
        message.content = content.dump();
        return message;
    }

    LogCapture log;
    FakeClock clock;
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    // Built from factory and clock, so it must stay declared after both: members are initialized
    // in the order of declaration.
    HostSession session{factory, IceConfiguration{}, "kavri-host-1", HostSession::Callbacks{}, clock.clock()};
    FakeChannelClient client;
    std::vector<std::string> sessions;
    std::vector<std::chrono::milliseconds> sleeps;
    std::string finalSession;
};

// The service cannot tell the host that the viewer answered: between the offer and the connection
// the host asks more often, and otherwise at its usual pace.
TEST_F(ChannelLoopTest, PullsMoreOftenWhileTheViewersAnswerIsDue) {
    PullResult first;
    first.globalOffset = 12;
    first.messages = {signal("phone-1", {{"type", "kavri-host-hello"}})};
    client.pulls = {first};
    int ticks = 0;
    ChannelLoop::Callbacks callbacks;
    callbacks.tick = [&] {
        // The hello came with the first pull and was handled before this tick, so the peer already
        // exists here.
        if (++ticks == 1) factory->last().events.onOfferReady();
        if (ticks == 3) factory->last().become(PeerState::Connected);
    };
    run(4, callbacks);
    // Ticks 1 and 2 leave the answer outstanding and are followed by the short pause. Tick 3
    // connects the peer, and the pause right after it is already the usual one, so the loop has to
    // choose its pause after the tick.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{ChannelLoop::kNegotiationPullInterval,
                                                              ChannelLoop::kNegotiationPullInterval,
                                                              ChannelLoop::kPullInterval, ChannelLoop::kPullInterval}));
    ASSERT_FALSE(client.pushes.empty());
    EXPECT_EQ(json::parse(client.pushes[0].content)["type"], "offer");
}

TEST_F(ChannelLoopTest, PullsFromTheJoinedOffsetsAndAnswersAHelloWithAnOffer) {
    PullResult first;
    first.globalOffset = 12;
    first.localOffset = 5;
    first.messages = {signal("phone-1", {{"type", "kavri-host-hello"}, {"device", "Pixel"}})};
    client.pulls = {first};
    int ticks = 0;
    ChannelLoop::Callbacks callbacks;
    callbacks.tick = [&] {
        if (++ticks == 1) factory->last().events.onGatheringComplete();
    };
    run(3, callbacks);

    ASSERT_GE(client.pullCursors.size(), 2u);
    EXPECT_EQ(client.pullCursors[0].globalOffset, 10);
    EXPECT_EQ(client.pullCursors[0].localOffset, 3);
    EXPECT_EQ(client.pullCursors[0].limit, 100);
    EXPECT_EQ(client.pullCursors[0].pollSource, "CACHE");
    // The first pull used the offsets of the join, 10 and 3. The second must use those the first
    // answer brought, 12 and 5, or the hello would be read again.
    EXPECT_EQ(client.pullCursors[1].globalOffset, 12);
    EXPECT_EQ(client.pullCursors[1].localOffset, 5);
    ASSERT_EQ(factory->peers.size(), 1u);
    ASSERT_FALSE(client.pushes.empty());
    EXPECT_EQ(client.pushes[0].to, "phone-1");
    EXPECT_EQ(client.pushes[0].type, MessageType::WEBRTC_SIGNALING);
    EXPECT_EQ(json::parse(client.pushes[0].content)["type"], "offer");
    // Pushes carry the session id of the loop's join, which here was handed in and not fetched
    // through the client.
    EXPECT_EQ(client.pushes[0].sessionId, "s1");
    EXPECT_TRUE(log.has("host: ready on channel pc-channel as kavri-host"));
    EXPECT_TRUE(log.has("host: stopped"));
    EXPECT_EQ(ticks, 3);
}

TEST_F(ChannelLoopTest, QuietChannelIsJoinedAgainWithBackOff) {
    client.silent = true;
    // Quiet for 10 s, then six failed joins (each tries the session id, then a fresh session), then
    // one that works with a fresh session.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // The second join is refused without a text, which has to show up as "no answer" in
        // lines[3]; the other refusals show their own text.
        const std::string message = attempt == 1 ? "" : "down";
        client.connects.push_back(FakeChannelClient::refused(message));
        client.connects.push_back(FakeChannelClient::refused(message));
    }
    client.connects.push_back(FakeChannelClient::refused("expired"));
    client.connects.push_back(FakeChannelClient::joined("s2", 40, 1));
    int iterations = 0;
    ChannelLoop::Callbacks callbacks;
    callbacks.tick = [&] {
        ++iterations;
        // The channel speaks again once the last queued join answer is used. If it stayed silent,
        // the loop would find it quiet once more and ask for joins beyond the 14 queued.
        if (client.connects.empty()) client.silent = false;
    };
    run(400, callbacks);

    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.starts_with("host: no answer") || line.starts_with("host: could not join") || line == "host: connected")
            lines.push_back(line);
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(lines[0], "host: no answer from the channel for 10 s; joining again");
    // The outcome of join n, counted from 0, is at index 2n + 1. The pause doubles from 2 s to 4,
    // 8 and 16, and the next doubling to 32 is cut to 30, where it stays.
    EXPECT_EQ(lines[1], "host: could not join (down); next try in 2 s");
    EXPECT_EQ(lines[3], "host: could not join (no answer); next try in 4 s");
    EXPECT_EQ(lines[5], "host: could not join (down); next try in 8 s");
    EXPECT_EQ(lines[7], "host: could not join (down); next try in 16 s");
    EXPECT_EQ(lines[9], "host: could not join (down); next try in 30 s");
    EXPECT_EQ(lines[11], "host: could not join (down); next try in 30 s");
    EXPECT_EQ(lines[13], "host: connected");
    // Re-joins use the loop's session id (the service may still know it) and the new one is kept.
    ASSERT_EQ(client.connectSessionIds.size(), 14u);
    EXPECT_EQ(client.connectSessionIds[0], "s1");
    EXPECT_EQ(client.connectSessionIds[1], "");
    EXPECT_THAT(sessions, ElementsAre("s2"));
    EXPECT_EQ(finalSession, "s2");
    // Pulling goes on from the offset of the new join, 40, and not from the 10 of the old session.
    EXPECT_EQ(client.pullCursors.back().globalOffset, 40);
}

// The reconnect callback may change the options it is given and names the client to go on with.
// The old client stays silent, so the run can recover just by joining and pulling through the new
// one.
TEST_F(ChannelLoopTest, RejoinAsksForTheChannelAgainAndTakesItsRelays) {
    client.silent = true;
    FakeChannelClient fresh;
    auto rejoined = FakeChannelClient::joined("s2", 40, 1);
    rejoined.iceServers = json::array({{{"urls", "turn:relay.example:3478"}, {"username", "u"}, {"credential", "c"}}});
    fresh.connects = {rejoined};
    int asked = 0;
    ChannelLoop::Callbacks callbacks;
    callbacks.reconnect = [&](Options& options) -> ChannelClient* {
        EXPECT_EQ(options.channelName, "pc-channel") << "starts from what the loop has";
        ++asked;
        options.channelName = "pc-channel-2";
        options.channelPassword = "rotated";
        return &fresh;
    };
    run(60, callbacks);

    // One call is enough because the new client answers its pulls, so the channel does not fall
    // quiet a second time within the 60 iterations.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(client.connectChannels.empty()) << "the old client is not used to join";
    ASSERT_EQ(fresh.connectChannels.size(), 1u);
    EXPECT_EQ(fresh.connectChannels[0], (std::pair<std::string, std::string>{"pc-channel-2", "rotated"}));
    EXPECT_EQ(finalSession, "s2");
    EXPECT_FALSE(fresh.pullCursors.empty());
    EXPECT_TRUE(log.has("ice: 1 server(s)"));

    // The next peer is built with the relay of the new answer.
    session.build("phone-1", "hello");
    ASSERT_EQ(factory->peers.size(), 1u);
    ASSERT_EQ(factory->last().setup.ice.servers.size(), 1u);
    EXPECT_EQ(factory->last().setup.ice.servers[0].host, "relay.example");
    EXPECT_EQ(factory->last().setup.ice.servers[0].credential, "c");
}

TEST_F(ChannelLoopTest, TicketHelloIsCheckedInTheBackgroundAndAnsweredOnceAdmitted) {
    PullResult first;
    first.globalOffset = 12;
    first.messages = {signal("phone-1", {{"type", "kavri-host-hello"}, {"ticket", "t-1"}, {"device", "Pixel"}})};
    client.pulls = {first};
    // Written on the worker and read on the loop's thread, hence atomic.
    std::atomic<bool> checked{false};
    ChannelLoop::Callbacks callbacks;
    callbacks.verifyTicket = [&](const std::string&, const std::string& ticket, std::string& user) {
        user = "ana";
        checked = true;
        return ticket == "t-1";
    };
    int builtAt = -1;
    int iteration = 0;
    callbacks.tick = [&] {
        ++iteration;
        // Looked at before the wait below. A peer built in the same iteration as the hello would
        // thus be recorded as 1 and fail the check for at least 2.
        if (builtAt < 0 && !factory->peers.empty()) builtAt = iteration;
        // Hold the loop until the check has run, so the test does not depend on the worker's speed.
        while (!checked) std::this_thread::sleep_for(1ms);
        // Gives the worker's verdict time to reach the loop; with 200 iterations of 20 ms the test
        // waits about 4 s at the most.
        std::this_thread::sleep_for(builtAt < 0 ? 20ms : 0ms);
    };
    run(200, callbacks);
    EXPECT_GE(builtAt, 2) << "never built on the iteration that received the hello";
    EXPECT_EQ(session.viewer(), "phone-1");
    EXPECT_EQ(session.deviceOf("phone-1"), "Pixel");
}

TEST_F(ChannelLoopTest, EndsAtTheRunTimeLimitAndLogsStatsEveryFiveSeconds) {
    Options options = channelOptions();
    options.runTimeLimitSeconds = 12;
    ChannelLoop::Callbacks callbacks;
    callbacks.statsText = [] { return "encoded=1"; };
    // The iteration count is far out of reach, so the 12 s limit must end the run. Stats fall due
    // at 5 s and 10 s, which gives the two lines counted below.
    run(1000000, callbacks, options);
    EXPECT_TRUE(log.has("host: timeout reached"));
    int stats = 0;
    for (const auto& line : log.lines()) stats += line == "stats: encoded=1";
    EXPECT_EQ(stats, 2);
}

TEST_F(ChannelLoopTest, RefusedSignalIsLoggedAndNotRetried) {
    client.refusePushes = true;
    session.queueSignal("phone-9", {{"type", "kavri-host-taken"}});
    run(2);
    EXPECT_TRUE(log.has("signal: send failed (kavri-host-taken)"));
    // Every push is refused here, so a signal put back for another try would still be waiting in
    // the session.
    EXPECT_TRUE(session.takeSignals().empty());
}

}  // namespace
}  // namespace kavri_host
