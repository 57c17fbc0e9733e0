// What only a shared store must do: instances on one Redis serve one channel as one server would, a
// lease left by a dead instance ends, and a Redis that is not there is said so at once.
#include "channel_hub.h"
#include "cloud/channel_password.h"
#include "platform_server.h"
#include "redis_channel_store.h"
#include "support/redis_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <set>
#include <thread>

namespace kavri_platform {
namespace {

using nlohmann::json;

class TwoInstances : public ::testing::Test {
protected:
    TwoInstances() {
        if (!redis_.ok()) throw std::runtime_error("redis-server did not start: " + redis_.log());
    }

    std::unique_ptr<ChannelStore> store() {
        RedisChannelStoreConfig config;
        config.address = *parseRedisUrl(redis_.url());
        config.prefix = prefix_;
        return std::make_unique<RedisChannelStore>(config);
    }
    std::string join(ChannelHub& hub, const std::string& agent) {
        const HubReply reply = hub.connect(ConnectRequest{agent, "", "", "", "home", password_, ""}, caller_);
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.data.value("sessionId", "");
    }
    json pull(ChannelHub& hub, const std::string& session, int64_t global = -1, int64_t local = -1) {
        const HubReply reply = hub.pull(PullRequest{session, global, local, 1000}, caller_);
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.data;
    }

    kavri_host::testing::RedisServer redis_;
    const std::string prefix_ = RedisChannelStoreConfig{}.prefix;  // as kavri-platform --redis uses
    const std::string password_ = zolta::messaging::deriveChannelPassword("home", "pw");
    const Caller caller_{"", "127.0.0.1"};
    ChannelHub a_{ChannelHubConfig{}, ChannelHubClocks{}, store()};
    ChannelHub b_{ChannelHubConfig{}, ChannelHubClocks{}, store()};
};

TEST_F(TwoInstances, AHostOnOneAndAViewerOnTheOtherShareOffsetsSignalsAndPresence) {
    const std::string id = a_.createChannel("home", password_, caller_).data["channelId"];
    EXPECT_EQ(b_.createChannel("home", password_, caller_).data["channelId"], id);
    const std::string host = join(a_, "host");
    const std::string viewer = join(b_, "viewer");
    // The name is held on the other instance too.
    EXPECT_EQ(a_.connect(ConnectRequest{"viewer", "", "", "", "home", password_, ""}, caller_).status, 409);

    ASSERT_EQ(b_.push(PushRequest{viewer, "T", "", "hello", false, false}, caller_).data["globalOffset"], 0);
    ASSERT_EQ(a_.push(PushRequest{host, "T", "", "welcome", false, false}, caller_).data["globalOffset"], 1);
    ASSERT_EQ(b_.push(PushRequest{viewer, "T", "host", "offer", false, true}, caller_).data["delivered"], 1);

    const json atHost = pull(a_, host, 0, 0);
    ASSERT_EQ(atHost["messages"].size(), 2u);
    EXPECT_EQ(atHost["messages"][0]["content"], "hello");
    EXPECT_EQ(atHost["messages"][1]["globalOffset"], 1);
    ASSERT_EQ(atHost["ephemeralEvents"].size(), 1u);
    EXPECT_EQ(atHost["ephemeralEvents"][0]["content"], "offer");
    ASSERT_EQ(atHost["events"].size(), 1u);  // the viewer joined, on the other instance
    // The host's cursor is kept in Redis: asking the other instance continues where it stopped.
    const json next = pull(b_, host);
    EXPECT_EQ(next["globalOffset"], 2);
    EXPECT_EQ(next["localOffset"], 2);
    EXPECT_TRUE(next["ephemeralEvents"].empty());
    ASSERT_EQ(b_.disconnect(host, caller_).status, 200);
    EXPECT_EQ(a_.pull(PullRequest{host, -1, -1, 10}, caller_).status, 404);
}

// Each instance takes the channel in turn: pushes from both at once get every offset exactly once.
TEST_F(TwoInstances, PushesFromBothAtOnceGetEveryOffsetOnce) {
    a_.createChannel("home", password_, caller_);
    const std::string left = join(a_, "left");
    const std::string right = join(b_, "right");
    constexpr int kEach = 60;
    const auto pushMany = [&](ChannelHub& hub, const std::string& session, std::vector<int64_t>& offsets) {
        for (int i = 0; i < kEach; ++i) {
            const HubReply reply = hub.push(PushRequest{session, "T", "", std::to_string(i), false, false}, caller_);
            offsets.push_back(reply.status == 200 ? reply.data["globalOffset"].get<int64_t>() : -1);
        }
    };
    std::vector<int64_t> fromA, fromB;
    std::thread other([&] { pushMany(b_, right, fromB); });
    pushMany(a_, left, fromA);
    other.join();
    std::set<int64_t> all(fromA.begin(), fromA.end());
    all.insert(fromB.begin(), fromB.end());
    EXPECT_EQ(all.size(), 2u * kEach);
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), 2 * kEach - 1);
    const json log = pull(a_, left, 0);
    ASSERT_EQ(log["messages"].size(), 2u * kEach);
    for (size_t i = 0; i < log["messages"].size(); ++i) EXPECT_EQ(log["messages"][i]["globalOffset"], i);
}

// An instance killed while it held a channel leaves its lease behind; the lease ends by its expiry.
TEST_F(TwoInstances, ALeaseLeftByADeadInstanceEnds) {
    const std::string id = a_.createChannel("home", password_, caller_).data["channelId"];
    const std::string host = join(a_, "host");
    RedisConnection redis(*parseRedisUrl(redis_.url()));
    ASSERT_FALSE(redis.command({"SET", prefix_ + "ch:" + id + ":lease", "dead-instance", "PX", "300"}).isNil());
    const HubReply pushed = b_.push(PushRequest{host, "T", "", "after", false, false}, caller_);
    EXPECT_EQ(pushed.status, 200) << pushed.error;
    EXPECT_EQ(redis.command({"EXISTS", prefix_ + "ch:" + id + ":lease"}).integer(), 0);  // given back after use
}

// A server on Redis answers its health check while Redis answers it, and stops taking requests once
// Redis is gone rather than answering from a state it cannot keep.
TEST_F(TwoInstances, TheHealthCheckFollowsTheStore) {
    ServerOptions options;
    options.port = 0;
    options.redisUrl = redis_.url();
    PlatformServer server(options);
    std::string error;
    ASSERT_TRUE(server.bind(error)) << error;
    server.start();
    httplib::Client http(server.baseUrl());
    const auto healthy = http.Get(PlatformServer::kHealthPath);
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200);
    EXPECT_EQ(json::parse(healthy->body)["status"], "ok");
    const auto created = http.Post("/messaging-platform/api/v1/messaging-service/create-channel",
                                   json{{"channelName", "home"}, {"channelPassword", password_}}.dump(),
                                   "application/json");
    ASSERT_TRUE(created);
    // Made through the server, found through an instance of its own: both keep it in Redis.
    EXPECT_EQ(json::parse(created->body)["data"]["channelId"],
              b_.createChannel("home", password_, caller_).data["channelId"]);

    std::signal(SIGPIPE, SIG_IGN);  // as kavri-platform's main does: a broken connection fails a request
    redis_.process().signal(SIGKILL);
    ASSERT_TRUE(redis_.process().waitExit(std::chrono::seconds(10)));
    const auto unhealthy = http.Get(PlatformServer::kHealthPath);
    ASSERT_TRUE(unhealthy);
    EXPECT_EQ(unhealthy->status, 503);
    EXPECT_EQ(json::parse(unhealthy->body)["status"], "unavailable");
}

TEST(RedisChannelStore, AnUnreachableRedisIsAnErrorAtOnce) {
    RedisChannelStoreConfig config;
    config.address = *parseRedisUrl("unix:///nonexistent/redis.sock");
    EXPECT_THROW(RedisChannelStore{config}, RedisError);
}

TEST(RedisUrl, HostsPortsDatabasesAndSockets) {
    struct Case {
        std::string url;
        bool valid;
        std::string host;
        int port;
        int database;
        std::string socket;
    };
    const std::vector<Case> cases{
        {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, 2, ""},
        {"redis://cache.internal", true, "cache.internal", 6379, 0, ""},
        {"redis://[::1]:7000", true, "::1", 7000, 0, ""},
        {"unix:///run/redis/redis.sock", true, "", 6379, 0, "/run/redis/redis.sock"},
        {"redis://host:99999", false, "", 0, 0, ""},
        {"redis://host:6379/x", false, "", 0, 0, ""},
        {"redis://", false, "", 0, 0, ""},
        {"http://host", false, "", 0, 0, ""},
        {"unix://", false, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        const auto address = parseRedisUrl(c.url);
        ASSERT_EQ(address != nullptr, c.valid) << c.url;
        if (!address) continue;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->database, c.database) << c.url;
        EXPECT_EQ(address->socketPath, c.socket) << c.url;
    }
}

}  // namespace
}  // namespace kavri_platform
