// The channel rules with a hand-driven clock: sessions, offsets, delivery, limits and refusals. The
// parameterised cases run over every channel store: they are what a store must keep true.
#include "channel_hub.h"
#include "memory_channel_store.h"
#include "redis_channel_store.h"
#include "support/redis_server.h"
#include "cloud/channel_password.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace kavri_platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A kind of store and how to make one for a hub of the given limits.
struct StoreKind {
    std::string name;
    std::function<std::unique_ptr<ChannelStore>(const ChannelHubConfig&)> make;
};

// One private Redis for every case of this program; each case keeps its keys under a prefix of its own.
kavri_host::testing::RedisServer& redisServer() {
    static kavri_host::testing::RedisServer server;
    return server;
}

std::vector<StoreKind> storeKinds() {
    return {{"Memory",
             [](const ChannelHubConfig& config) { return std::make_unique<MemoryChannelStore>(config.serverBytes); }},
            {"Redis", [](const ChannelHubConfig& config) {
                 if (!redisServer().ok()) throw std::runtime_error("redis-server did not start: " + redisServer().log());
                 RedisChannelStoreConfig redis;
                 redis.address = *parseRedisUrl(redisServer().url());
                 redis.prefix = "test-" + randomId() + ":";
                 redis.serverBytes = config.serverBytes;
                 return std::make_unique<RedisChannelStore>(redis);
             }}};
}

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

std::string storeName(const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; }

class ChannelHubTest : public ::testing::TestWithParam<StoreKind> {
protected:
    explicit ChannelHubTest(const ChannelHubConfig& config = smallConfig())
        : hub_(config, ChannelHubClocks{[this] { return now_; }, [this] { return wallMs_; }},
               GetParam().make(config)) {}

    static ChannelHubConfig smallConfig() {
        ChannelHubConfig config;
        config.sessionIdleTimeout = 60s;
        config.emptyChannelLifetime = 3600s;
        config.backlogPerChannel = 4;
        config.inboxPerSession = 4;
        config.maxChannels = 3;
        config.maxRegisteredChannels = 2;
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

TEST_P(ChannelHubTest, ConnectAnswersTheSessionOffsetsAndIceServers) {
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

TEST_P(ChannelHubTest, MissesByNameAndByIdAreRateLimitedPerAddress) {
    const std::string id = channel();
    ConnectRequest wrong{"a", "", "", "", "home", zolta::messaging::deriveChannelPassword("home", "nope"), ""};
    ConnectRequest unknown{"a", "", "", "", "elsewhere", password_, ""};
    ConnectRequest unknownId{"a", "", "", std::string(32, 'f'), "", "", ""};
    const HubReply r1 = hub_.connect(wrong, caller_);
    const HubReply r2 = hub_.connect(unknown, caller_);
    EXPECT_EQ(r1.status, 403);
    EXPECT_EQ(r2.status, r1.status);
    EXPECT_EQ(r2.error, r1.error);
    EXPECT_EQ(hub_.connect(unknownId, caller_).status, 404);  // the third miss is still answered

    // Blocked: connects by name or by id and finding a channel by its pair, even the right ones.
    ConnectRequest right{"a", "", "", "", "home", password_, ""};
    ConnectRequest rightId{"a", "", "", id, "", "", ""};
    EXPECT_EQ(hub_.connect(right, caller_).status, 429);
    EXPECT_EQ(hub_.connect(rightId, caller_).status, 429);
    EXPECT_EQ(hub_.createChannel("home", password_, caller_).status, 429);
    EXPECT_EQ(hub_.connect(right, Caller{"", "10.0.0.9"}).status, 200);  // other addresses are not
    now_ += 61s;
    EXPECT_EQ(hub_.connect(rightId, caller_).status, 200);
}

TEST_P(ChannelHubTest, SavedSessionResumesWhileAliveAndIsRefusedOnceExpired) {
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

TEST_P(ChannelHubTest, OffsetsPageThroughABoundedBacklog) {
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

TEST_P(ChannelHubTest, DirectedAndEphemeralDelivery) {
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

TEST_P(ChannelHubTest, PresenceEventsAndNamesHeldByLiveSessions) {
    channel();
    const std::string host = join("host")["sessionId"];
    const std::string viewer = join("viewer")["sessionId"];
    // A live session's name is not taken over without its session id.
    ConnectRequest impostor{"viewer", "", "", "", "home", password_, ""};
    const HubReply taken = hub_.connect(impostor, caller_);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(pull(viewer).status, 200);
    EXPECT_EQ(join("viewer", viewer)["status"], "resumed");
    ASSERT_EQ(hub_.disconnect(viewer, caller_).status, 200);
    EXPECT_EQ(hub_.disconnect(viewer, caller_).status, 404);
    EXPECT_EQ(join("viewer")["status"], "connected");  // free again once the session ended

    std::vector<std::string> events;
    const HubReply hostPull = pull(host, -1, 0);
    for (const auto& e : hostPull.data["events"]) {
        const json content = json::parse(e["content"].get<std::string>());
        EXPECT_EQ(e["type"], "CUSTOM");
        EXPECT_EQ(content["agentName"], "viewer");
        events.push_back(content["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"agent-joined", "agent-left", "agent-joined"}));
    const HubReply agents = hub_.listAgents(host, caller_);
    ASSERT_EQ(agents.data.size(), 2u);
    EXPECT_EQ(agents.data[0]["agentName"], "host");
}

TEST_P(ChannelHubTest, OnARegisteredChannelTheHostNameTakesTheHostKey) {
    const std::string id = hub_.registerChannel("home", password_, "viewer-key", "host-key");
    const auto connectAs = [&](const std::string& agent, const std::string& key, const std::string& session = "") {
        return hub_.connect(ConnectRequest{agent, "", "", id, "", "", session}, Caller{key, "127.0.0.1"});
    };
    EXPECT_EQ(connectAs("kavri-host", "viewer-key").status, 403);
    const HubReply host = connectAs("kavri-host", "host-key");
    ASSERT_EQ(host.status, 200);
    EXPECT_EQ(connectAs("kavri-host", "viewer-key").status, 403);
    const HubReply viewer = connectAs("viewer-1", "viewer-key");
    ASSERT_EQ(viewer.status, 200);
    EXPECT_EQ(connectAs("viewer-1", "host-key").status, 409);  // the host key is no pass to other names

    // A restarted host that lost its session id proves itself with the host key and replaces it.
    const HubReply again = connectAs("kavri-host", "host-key");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(hub_.pull(PullRequest{host.data["sessionId"], -1, -1, 10}, Caller{"host-key", "127.0.0.1"}).status, 404);
    const json events = hub_.pull(PullRequest{viewer.data["sessionId"], -1, 0, 10}, Caller{"viewer-key", "1"}).data["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json::parse(events[0]["content"].get<std::string>())["event"], "agent-replaced");

    // Unregistering ends every session and forgets the channel.
    hub_.unregisterChannel("home", password_);
    EXPECT_EQ(hub_.pull(PullRequest{viewer.data["sessionId"], -1, -1, 10}, Caller{"viewer-key", "1"}).status, 404);
    EXPECT_EQ(connectAs("viewer-1", "viewer-key").status, 404);
    EXPECT_EQ(hub_.createChannel("home", password_, caller_).data.value("channelId", id) == id, false);
}

TEST_P(ChannelHubTest, ApiKeyGuardsEveryRequestOfItsChannel) {
    const std::string id = hub_.registerChannel("home", password_, "the-key", "host-key");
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

TEST_P(ChannelHubTest, UnregisteredChannelsAreBoundedExpireAndNeverCrowdOutRegisteredOnes) {
    channel("a");
    channel("b");
    hub_.registerChannel("kept", password_, "k", "hk");
    channel("c");  // registered channels do not count against the three unregistered ones
    EXPECT_EQ(hub_.createChannel("d", password_, caller_).status, 503);
    EXPECT_FALSE(hub_.registerChannel("pc", password_, "k2", "hk2").empty());  // a PC still gets its channel
    EXPECT_TRUE(hub_.registerChannel("pc2", password_, "k3", "hk3").empty());  // past their own limit: refused
    EXPECT_FALSE(hub_.registerChannel("pc", password_, "k2", "hk2").empty());  // a registered one is found again
    now_ += 3601s;
    const std::string again = channel("d");  // the idle, unregistered ones were dropped
    EXPECT_FALSE(again.empty());
    ConnectRequest kept{"x", "", "", "", "kept", password_, ""};
    EXPECT_EQ(hub_.connect(kept, Caller{"k", "127.0.0.1"}).status, 200);
}

TEST(ChannelHubFlood, CreatingChannelsIsRateLimitedPerAddress) {
    ChannelHubConfig config;
    config.channelCreationsAllowed = 5;
    ChannelHub hub(config);
    const auto create = [&](int i, const std::string& address) {
        const std::string name = "flood-" + std::to_string(i);
        return hub.createChannel(name, zolta::messaging::deriveChannelPassword(name, "pw"), Caller{"", address})
            .status;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(create(i, "10.0.0.1"), 200);
    EXPECT_EQ(create(5, "10.0.0.1"), 429);
    EXPECT_EQ(create(0, "10.0.0.1"), 200);  // finding an existing channel is no creation
    EXPECT_EQ(create(6, "10.0.0.2"), 200);
}

// Byte budgets, with a hub whose limits are small enough to reach in a test.
class ChannelHubBytes : public ChannelHubTest {
protected:
    ChannelHubBytes() : ChannelHubTest(config()) {}
    static ChannelHubConfig config() {
        ChannelHubConfig c = smallConfig();
        c.backlogPerChannel = 100;
        c.inboxPerSession = 100;
        c.maxMessageBytes = 20000;
        c.unregisteredChannelBytes = 40000;
        c.registeredChannelBytes = 200000;
        c.sessionBytes = 30000;
        c.serverBytes = 300000;
        c.pullAnswerBytes = 25000;
        return c;
    }
    static std::string kb(int n) { return std::string(static_cast<size_t>(n) * 1000, 'x'); }
};

TEST_P(ChannelHubBytes, OneMessageToManyAgentsIsHeldOnce) {
    channel();
    const std::string sender = join("sender")["sessionId"];
    for (int i = 0; i < 10; ++i) join("agent-" + std::to_string(i));
    const size_t before = hub_.heldBytes();
    const HubReply pushed = push(sender, kb(15), "", true);
    ASSERT_EQ(pushed.status, 200) << pushed.error;
    EXPECT_EQ(pushed.data["delivered"], 10);
    const size_t one = hub_.heldBytes() - before;
    EXPECT_GT(one, 15000u);
    EXPECT_LT(one, 16000u);  // once, not once per inbox
}

TEST_P(ChannelHubBytes, BudgetsOfMessageSessionAndChannelRefuseWithClearStatuses) {
    channel();
    const std::string sender = join("sender")["sessionId"];
    const std::string idle = join("idle")["sessionId"];
    const std::string active = join("active")["sessionId"];
    // One message: 413, to the log or as a signal.
    const HubReply large = push(sender, kb(21));
    EXPECT_EQ(large.status, 413);
    EXPECT_NE(large.error.find("20000 bytes"), std::string::npos) << large.error;
    EXPECT_EQ(push(sender, kb(21), "", true).status, 413);

    // One session's inbox (30 kB): an agent that does not pull is refused directed signals, and
    // skipped by signals to all, which still reach the others.
    ASSERT_EQ(push(sender, kb(15), "idle", true).status, 200);
    const HubReply full = push(sender, kb(15), "idle", true);
    EXPECT_EQ(full.status, 429);
    EXPECT_NE(full.error.find("\"idle\""), std::string::npos) << full.error;
    const HubReply toAll = push(sender, kb(15), "", true);
    ASSERT_EQ(toAll.status, 200) << toAll.error;
    EXPECT_EQ(toAll.data["delivered"], 1);
    EXPECT_EQ(toAll.data["skipped"], 1);

    // The channel (40 kB, unregistered): its inboxes hold 30 kB that nobody pulled, so 10 kB more is refused.
    const HubReply channelFull = push(sender, kb(10), "active", true);
    EXPECT_EQ(channelFull.status, 429);
    EXPECT_NE(channelFull.error.find("channel holds as many bytes"), std::string::npos) << channelFull.error;
    EXPECT_EQ(push(sender, kb(10)).status, 429);  // the log cannot push out what inboxes hold

    // Once they pull (and so acknowledge), there is room again; the log then keeps only what fits.
    for (const std::string& session : {idle, active}) {
        pull(session);
        pull(session);
    }
    for (int i = 0; i < 5; ++i) ASSERT_EQ(push(sender, kb(15)).status, 200) << i;
    const json kept = pull(sender, 0).data;
    EXPECT_EQ(kept["globalOffset"], 3);  // the oldest went to make room
    EXPECT_EQ(kept["messages"].size(), 1u);  // a second would pass the answer's 25 kB
    EXPECT_LE(hub_.heldBytes(), 40000u);
}

TEST_P(ChannelHubBytes, TheServerBudgetRefusesWhatNoChannelLimitStops) {
    const std::string one = hub_.registerChannel("one", password_, "k", "hk");
    const std::string two = hub_.registerChannel("two", password_, "k", "hk");
    const auto sessionOn = [&](const std::string& id) -> std::string {
        return hub_.connect(ConnectRequest{"a", "", "", id, "", "", ""}, Caller{"k", "127.0.0.1"}).data["sessionId"];
    };
    const std::string a = sessionOn(one), b = sessionOn(two);
    const auto pushTo = [&](const std::string& session) {
        return hub_.push(PushRequest{session, "CHAT_TEXT", "", kb(15), false, false}, Caller{"k", "127.0.0.1"});
    };
    for (int i = 0; i < 13; ++i) ASSERT_EQ(pushTo(a).status, 200) << i;  // 198 kB of "one"'s 200 kB
    int accepted = 0;
    HubReply refused;
    while ((refused = pushTo(b)).status == 200) ++accepted;
    EXPECT_EQ(accepted, 6);  // 300 kB for the whole server
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.error.find("server holds as many messages"), std::string::npos) << refused.error;
    EXPECT_LE(hub_.heldBytes(), 300000u);
}

TEST_P(ChannelHubBytes, APullAnswerIsCappedButAlwaysCarriesOneEntry) {
    channel();
    const std::string host = join("host")["sessionId"];
    const std::string viewer = join("viewer")["sessionId"];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push(viewer, kb(9)).status, 200);
    ASSERT_EQ(push(viewer, kb(9), "host", true).status, 200);
    pull(host, -1, 1);  // acknowledges the viewer's "agent-joined"

    json page = pull(host, 0, -1).data;
    EXPECT_EQ(page["messages"].size(), 2u);  // 18 kB of the 25 kB cap; the inbox waits
    EXPECT_TRUE(page["ephemeralEvents"].empty());
    EXPECT_EQ(page["nextGlobalOffset"], 2);
    EXPECT_EQ(page["nextLocalOffset"], 1);
    page = pull(host).data;
    EXPECT_EQ(page["messages"].size(), 1u);
    EXPECT_EQ(page["ephemeralEvents"].size(), 1u);
    EXPECT_EQ(page["ephemeralEvents"][0]["localOffset"], 1);
    EXPECT_EQ(page["nextGlobalOffset"], 3);
    EXPECT_EQ(page["nextLocalOffset"], 2);
}

TEST(ChannelHubPull, AnEntryLargerThanTheAnswerCapStillComesAlone) {
    ChannelHubConfig config;
    config.pullAnswerBytes = 1000;
    ChannelHub hub(config);
    const std::string password = zolta::messaging::deriveChannelPassword("c", "pw");
    const Caller caller{"", "127.0.0.1"};
    ASSERT_EQ(hub.createChannel("c", password, caller).status, 200);
    const std::string session = hub.connect(ConnectRequest{"a", "", "", "", "c", password, ""}, caller).data["sessionId"];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(hub.push(PushRequest{session, "T", "", std::string(5000, 'y'), false, false}, caller).status, 200);
    }
    const json first = hub.pull(PullRequest{session, 0, -1, 10}, caller).data;
    EXPECT_EQ(first["messages"].size(), 1u);
    EXPECT_EQ(first["nextGlobalOffset"], 1);
    EXPECT_EQ(hub.pull(PullRequest{session, -1, -1, 10}, caller).data["messages"].size(), 1u);
}

// A request on one channel never waits for another channel's lock: with channel B's lock held, the
// requests of channel A, including the once-a-second sweep over every channel, still complete.
TEST_P(ChannelHubTest, AChannelsRequestsDoNotWaitForAnotherChannelsLock) {
    channel();
    const std::string a = join("a")["sessionId"];
    const std::string a2 = join("a2")["sessionId"];
    const std::string other = zolta::messaging::deriveChannelPassword("other", "pw");
    const std::string b = hub_.createChannel("other", other, caller_).data["channelId"];
    ASSERT_EQ(hub_.connect(ConnectRequest{"b", "", "", b, "", "", ""}, caller_).status, 200);

    auto held = hub_.lockChannel(b);
    ASSERT_TRUE(held);
    now_ += 2s;  // the next request sweeps
    auto done = std::async(std::launch::async, [&] {
        std::vector<int> statuses;
        statuses.push_back(push(a, "while b is busy").status);
        statuses.push_back(push(a2, "signal", "a", true).status);
        statuses.push_back(pull(a, 0).status);
        statuses.push_back(hub_.listAgents(a, caller_).status);
        statuses.push_back(channel("third").empty() ? 0 : 200);
        return statuses;
    });
    // A generous bound: what is measured is that they finish at all while B stays locked.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), (std::vector<int>{200, 200, 200, 200, 200}));
    held.reset();
}

INSTANTIATE_TEST_SUITE_P(Stores, ChannelHubTest, ::testing::ValuesIn(storeKinds()), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, ChannelHubBytes, ::testing::ValuesIn(storeKinds()), storeName);

// VmRSS of this process in kB, 0 when unknown.
size_t residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// Twenty 500 kB signals to twenty agents once cost each inbox its own copy (about 200 MB); the hub
// now holds each message once, and its accounting says so.
TEST(ChannelHubFlood, ManyLargeSignalsToManyAgentsStayWithinTheirBytes) {
    const ChannelHubConfig config;
    ChannelHub hub(config);
    const std::string password = zolta::messaging::deriveChannelPassword("flood", "pw");
    const std::string id = hub.registerChannel("flood", password, "k", "hk");
    const Caller caller{"k", "127.0.0.1"};
    std::vector<std::string> sessions;
    for (int i = 0; i < 21; ++i) {
        sessions.push_back(hub.connect(ConnectRequest{"agent-" + std::to_string(i), "", "", id, "", "", ""}, caller)
                               .data["sessionId"]);
    }
    const size_t rssBefore = residentKb();
    const std::string content(500 * 1000, 'z');
    int delivered = 0;
    for (int i = 0; i < 20; ++i) {
        const HubReply reply = hub.push(PushRequest{sessions[0], "T", "", content, false, true}, caller);
        ASSERT_EQ(reply.status, 200) << reply.error;
        delivered += reply.data["delivered"].get<int>();
    }
    // Each agent's inbox takes what fits its 8 MiB; every signal is held once, whatever the number of
    // inboxes it waits in: about 8 MB where copies per inbox took 160.
    EXPECT_EQ(delivered, 20 * static_cast<int>(config.sessionBytes / (500 * 1000 + 200)));
    EXPECT_LE(hub.heldBytes(), config.sessionBytes + 64 * 1024);
    // A sanity bound on the process, far below what copies per inbox took.
    const size_t rssAfter = residentKb();
    if (rssBefore > 0 && rssAfter > rssBefore) {
        EXPECT_LT(rssAfter - rssBefore, 64u * 1024) << "kB";
    }
}

}  // namespace
}  // namespace kavri_platform
