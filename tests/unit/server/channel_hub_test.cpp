// The channel rules with a hand-driven clock: sessions, offsets, delivery, limits and refusals.
#include "channel_hub.h"
#include "cloud/channel_password.h"

#include <gtest/gtest.h>

namespace kavri_platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ChannelHubTest : public ::testing::Test {
protected:
    explicit ChannelHubTest(ChannelHubConfig config = smallConfig())
        : hub_(std::move(config), ChannelHubClocks{[this] { return now_; }, [this] { return wallMs_; }}) {}

    static ChannelHubConfig smallConfig() {
        ChannelHubConfig config;
        config.sessionIdleTimeout = 60s;
        config.emptyChannelLifetime = 3600s;
        config.backlogPerChannel = 4;
        config.inboxPerSession = 4;
        config.maxChannels = 3;
        config.failedLookupsAllowed = 3;
        config.failedLookupWindow = 60s;
        config.iceServers = json::array({{{"urls", "stun:127.0.0.1:3478"}}});
        return config;
    }

    const std::string password_ = zolta::messaging::deriveChannelPassword("home", "pw");
    const Caller caller_{"", "127.0.0.1"};

    std::string channel(const std::string& name = "home") {
        const HubReply reply = hub_.createChannel(name, password_, caller_);
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.data.value("channelId", "");
    }
    // Connects `agent` to the channel "home" and returns the connect data.
    json join(const std::string& agent, const std::string& sessionId = "", const Caller& caller = {"", "127.0.0.1"}) {
        ConnectRequest request;
        request.agentName = agent;
        request.channelName = "home";
        request.channelPassword = password_;
        request.sessionId = sessionId;
        const HubReply reply = hub_.connect(request, caller);
        EXPECT_EQ(reply.status, 200) << agent << ": " << reply.error;
        return reply.data;
    }
    HubReply push(const std::string& session, const std::string& content, const std::string& to = "",
                  bool ephemeral = false) {
        return hub_.push(PushRequest{session, "CHAT_TEXT", to, content, false, ephemeral}, caller_);
    }
    HubReply pull(const std::string& session, int64_t global = -1, int64_t local = -1, int32_t limit = 100) {
        return hub_.pull(PullRequest{session, global, local, limit}, caller_);
    }
    static std::vector<std::string> contents(const json& list) {
        std::vector<std::string> result;
        for (const auto& m : list) result.push_back(m["content"]);
        return result;
    }

    SteadyClock::time_point now_ = SteadyClock::time_point{} + 1000h;
    int64_t wallMs_ = 1700000000000;
    ChannelHub hub_;
};

TEST_F(ChannelHubTest, ConnectAnswersTheSessionOffsetsAndIceServers) {
    const std::string id = channel();
    EXPECT_EQ(channel(), id);  // the same name and password find the same channel
    const json host = join("host");
    EXPECT_EQ(host["status"], "connected");
    EXPECT_EQ(host["channelId"], id);
    EXPECT_EQ(host["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(host["globalOffset"], 0);
    EXPECT_EQ(host["localOffset"], 0);
    EXPECT_EQ(host["iceServers"], smallConfig().iceServers);

    ASSERT_EQ(push(host["sessionId"], "one").status, 200);
    ASSERT_EQ(push(host["sessionId"], "two").status, 200);
    // A newcomer starts at the end of the channel; older messages stay readable by offset.
    const json viewer = join("viewer");
    EXPECT_EQ(viewer["globalOffset"], 2);
    EXPECT_TRUE(pull(viewer["sessionId"], 2).data["messages"].empty());
    EXPECT_EQ(contents(pull(viewer["sessionId"], 0).data["messages"]), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ChannelHubTest, WrongPasswordAndUnknownNameGetTheSameRefusalAndAreRateLimited) {
    channel();
    ConnectRequest wrong{"a", "", "", "", "home", zolta::messaging::deriveChannelPassword("home", "nope"), ""};
    ConnectRequest unknown{"a", "", "", "", "elsewhere", password_, ""};
    const HubReply r1 = hub_.connect(wrong, caller_);
    const HubReply r2 = hub_.connect(unknown, caller_);
    EXPECT_EQ(r1.status, 403);
    EXPECT_EQ(r2.status, r1.status);
    EXPECT_EQ(r2.error, r1.error);
    EXPECT_EQ(hub_.connect(wrong, caller_).status, 403);  // the third failure is still answered

    ConnectRequest right{"a", "", "", "", "home", password_, ""};
    EXPECT_EQ(hub_.connect(right, caller_).status, 429);  // blocked, even with the right password
    EXPECT_EQ(hub_.connect(right, Caller{"", "10.0.0.9"}).status, 200);  // other addresses are not
    now_ += 61s;
    EXPECT_EQ(hub_.connect(right, caller_).status, 200);
}

TEST_F(ChannelHubTest, SavedSessionResumesWhileAliveAndIsRefusedOnceExpired) {
    channel();
    const json first = join("host");
    const std::string session = first["sessionId"];
    const json viewer = join("viewer");
    ASSERT_EQ(push(viewer["sessionId"], "while away").status, 200);

    now_ += 50s;
    const json resumed = join("host", session);
    EXPECT_EQ(resumed["status"], "resumed");
    EXPECT_EQ(resumed["sessionId"], session);
    EXPECT_EQ(resumed["globalOffset"], 0);  // where it stopped: nothing is missed
    EXPECT_EQ(contents(pull(session).data["messages"]), std::vector<std::string>{"while away"});

    ConnectRequest stolen{"viewer", "", "", "", "home", password_, session};
    EXPECT_EQ(hub_.connect(stolen, caller_).status, 403);  // a session belongs to one agent name

    now_ += 61s;  // both idle past the timeout
    EXPECT_EQ(pull(session).status, 404);
    ConnectRequest stale{"host", "", "", "", "home", password_, session};
    EXPECT_EQ(hub_.connect(stale, caller_).status, 404);
    EXPECT_EQ(join("host")["status"], "connected");  // the second connect, without the saved id
}

TEST_F(ChannelHubTest, OffsetsPageThroughABoundedBacklog) {
    channel();
    const std::string host = join("host")["sessionId"];
    for (int i = 0; i < 6; ++i) ASSERT_EQ(push(host, "m" + std::to_string(i)).data["globalOffset"], i);

    // Four are kept; asking from 0 starts at the oldest kept.
    const json all = pull(host, 0).data;
    EXPECT_EQ(contents(all["messages"]), (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
    EXPECT_EQ(all["globalOffset"], 2);
    EXPECT_EQ(all["nextGlobalOffset"], 6);

    const json page = pull(host, 2, -1, 3).data;
    EXPECT_EQ(contents(page["messages"]), (std::vector<std::string>{"m2", "m3", "m4"}));
    EXPECT_EQ(page["nextGlobalOffset"], 5);
    EXPECT_EQ(contents(pull(host, 5).data["messages"]), std::vector<std::string>{"m5"});
    // A negative offset continues where the session stopped; beyond the end answers the end.
    EXPECT_EQ(pull(host).data["nextGlobalOffset"], 6);
    EXPECT_EQ(pull(host, 99).data["nextGlobalOffset"], 6);
    EXPECT_EQ(all["messages"][0]["timestamp"], wallMs_);
    EXPECT_EQ(all["messages"][0]["from"], "host");
}

TEST_F(ChannelHubTest, DirectedAndEphemeralDelivery) {
    channel();
    const std::string host = join("host")["sessionId"];
    const std::string viewer = join("viewer")["sessionId"];
    pull(host);  // takes the "agent-joined" event of the viewer
    ASSERT_EQ(push(viewer, "to host", "host").status, 200);
    ASSERT_EQ(push(viewer, "signal", "host", true).status, 200);
    ASSERT_EQ(push(viewer, "signal to all", "", true).status, 200);
    EXPECT_EQ(push(viewer, "nobody", "ghost").status, 404);
    EXPECT_EQ(push(viewer, "nobody", "ghost", true).status, 404);
    const std::string late = join("late")["sessionId"];  // connected after the pushes

    const json hostView = pull(host, 0, -1).data;
    EXPECT_EQ(contents(hostView["messages"]), std::vector<std::string>{"to host"});
    EXPECT_EQ(contents(hostView["ephemeralEvents"]), (std::vector<std::string>{"signal", "signal to all"}));
    EXPECT_EQ(hostView["ephemeralEvents"][0]["ephemeral"], true);
    EXPECT_EQ(contents(hostView["events"]).size(), 1u);  // "late" joined
    EXPECT_TRUE(pull(viewer, 0, 0).data["messages"].empty());  // directed elsewhere
    EXPECT_TRUE(pull(viewer, 0, 0).data["ephemeralEvents"].empty());  // not back to the sender
    EXPECT_TRUE(pull(late, 0, 0).data["ephemeralEvents"].empty());

    // Asking from the next local offset acknowledges: the same pull does not bring them again.
    const int64_t next = hostView["nextLocalOffset"];
    EXPECT_TRUE(pull(host, -1, next).data["ephemeralEvents"].empty());
    EXPECT_TRUE(pull(host, -1, 0).data["ephemeralEvents"].empty());
}

TEST_F(ChannelHubTest, PresenceEventsAndSessionReplacement) {
    channel();
    const std::string host = join("host")["sessionId"];
    const std::string viewer1 = join("viewer")["sessionId"];
    const std::string viewer2 = join("viewer")["sessionId"];  // same name again: replaces the first
    EXPECT_EQ(pull(viewer1).status, 404);
    ASSERT_EQ(hub_.disconnect(viewer2, caller_).status, 200);
    EXPECT_EQ(hub_.disconnect(viewer2, caller_).status, 404);

    std::vector<std::string> events;
    const HubReply pulled = pull(host, -1, 0);
    for (const auto& e : pulled.data["events"]) {
        const json content = json::parse(e["content"].get<std::string>());
        EXPECT_EQ(e["type"], "CUSTOM");
        EXPECT_EQ(content["agentName"], "viewer");
        events.push_back(content["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"agent-joined", "agent-replaced", "agent-joined", "agent-left"}));
    const HubReply agents = hub_.listAgents(host, caller_);
    ASSERT_EQ(agents.data.size(), 1u);
    EXPECT_EQ(agents.data[0]["agentName"], "host");
}

TEST_F(ChannelHubTest, ApiKeyGuardsEveryRequestOfItsChannel) {
    const std::string id = hub_.registerChannel("home", password_, "the-key");
    ASSERT_FALSE(id.empty());
    ConnectRequest byId{"host", "", "", id, "", "", ""};
    EXPECT_EQ(hub_.connect(byId, Caller{"", "127.0.0.1"}).status, 401);
    EXPECT_EQ(hub_.connect(byId, Caller{"the-kez", "127.0.0.1"}).status, 401);
    EXPECT_EQ(hub_.createChannel("home", password_, Caller{"", "127.0.0.1"}).status, 401);
    const HubReply joined = hub_.connect(byId, Caller{"the-key", "127.0.0.1"});
    ASSERT_EQ(joined.status, 200);
    const std::string session = joined.data["sessionId"];
    EXPECT_EQ(pull(session).status, 401);
    EXPECT_EQ(hub_.pull(PullRequest{session, -1, -1, 10}, Caller{"the-key", "127.0.0.1"}).status, 200);
}

TEST_F(ChannelHubTest, IdleChannelsAndSessionsGoAndTheChannelCountIsBounded) {
    channel("a");
    channel("b");
    hub_.registerChannel("kept", password_, "k");
    EXPECT_EQ(hub_.createChannel("d", password_, caller_).status, 503);
    now_ += 3601s;
    const std::string again = channel("d");  // the idle, unregistered ones were dropped
    EXPECT_FALSE(again.empty());
    ConnectRequest kept{"x", "", "", "", "kept", password_, ""};
    EXPECT_EQ(hub_.connect(kept, Caller{"k", "127.0.0.1"}).status, 200);
}

}  // namespace
}  // namespace kavri_platform
