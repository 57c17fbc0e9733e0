// Pulls that wait for news: over one server with channels in memory, and over two servers sharing
// Redis (the pull on one, the news from the other). A pull with nothing to answer waits; news of its
// channel answers it with the usual answer, and news for someone else does not.
#include "cloud/channel_password.h"
#include "platform_server.h"
#include "pull_waiters.h"
#include "support/child_process.h"
#include "support/redis_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

namespace kavri_platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using kavri_host::testing::eventually;
using Clock = std::chrono::steady_clock;

// Generous: a woken pull answers in milliseconds; this only tells "woken" from "waited it out".
constexpr auto kWokenWithin = 8s;
constexpr int kLongWaitMs = 20000;

class WaitingPull : public ::testing::TestWithParam<bool> {
protected:
    WaitingPull() {
        if (shared()) {
            if (!redis_.ok()) throw std::runtime_error("redis-server did not start: " + redis_.log());
            other_ = start();
        }
        here_ = start();
        if (!shared()) other_ = here_;
        channelId_ = post(*other_, "create-channel", {{"channelName", "home"}, {"channelPassword", password_}})
                         ["data"]["channelId"];
    }

    bool shared() const { return GetParam(); }

    std::shared_ptr<PlatformServer> start() {
        ServerOptions options;
        options.port = 0;
        options.threads = 4;
        if (shared()) options.redisUrl = redis_.url();
        auto server = std::make_shared<PlatformServer>(options);
        std::string error;
        if (!server->bind(error)) throw std::runtime_error(error);
        server->start();
        return server;
    }

    json post(PlatformServer& server, const std::string& endpoint, const json& body) {
        httplib::Client http(server.baseUrl());
        http.set_read_timeout(40s);
        const auto answer =
            http.Post(std::string(ChannelService::kPathPrefix) + "/" + endpoint, body.dump(), "application/json");
        if (!answer) return json{{"status", 0}};
        json parsed = json::parse(answer->body);
        parsed["status"] = answer->status;
        return parsed;
    }
    std::string join(PlatformServer& server, const std::string& agent) {
        return post(server, "connect", {{"agentName", agent}, {"channelId", channelId_}})["data"]["sessionId"];
    }
    // A pull on `here_` that may wait, asked on a thread of its own; it is parked when this returns.
    std::future<json> waitingPull(const std::string& session, int waitMs = kLongWaitMs) {
        const size_t before = here_->channelService().waitingPulls();
        auto answer = std::async(std::launch::async, [this, session, waitMs] {
            return post(*here_, "pull",
                        {{"sessionId", session}, {"receiveConfig", {{"limit", 100}, {"waitMs", waitMs}}}});
        });
        EXPECT_TRUE(eventually([&] { return here_->channelService().waitingPulls() > before; }));
        return answer;
    }

    kavri_host::testing::RedisServer redis_;
    const std::string password_ = zolta::messaging::deriveChannelPassword("home", "pw");
    std::shared_ptr<PlatformServer> other_;  // where the news comes from: the same server without Redis
    std::shared_ptr<PlatformServer> here_;   // where the pull waits
    std::string channelId_;
};

TEST_P(WaitingPull, NewsOfItsChannelAnswersIt) {
    const std::string host = join(*other_, "host");
    const std::string viewer = join(*here_, "viewer");
    ASSERT_EQ(post(*here_, "pull", {{"sessionId", viewer}, {"receiveConfig", {{"limit", 100}}}})["status"], 200);

    struct News {
        const char* what;
        json push;  // empty: the host leaves
        const char* list;
        const char* content;
    };
    const std::vector<News> cases{
        {"a logged message", {{"type", "T"}, {"content", "logged"}}, "messages", "logged"},
        {"a signal", {{"type", "T"}, {"content", "offer"}, {"to", "viewer"}, {"ephemeral", true}}, "ephemeralEvents",
         "offer"},
        {"an agent leaving", json(), "events", R"({"agentName":"host","event":"agent-left"})"},
    };
    for (const News& news : cases) {
        SCOPED_TRACE(news.what);
        auto answer = waitingPull(viewer);
        const auto pushed = Clock::now();
        json push = news.push;
        push["sessionId"] = host;
        const json reply = news.push.is_null() ? post(*other_, "disconnect", {{"sessionId", host}})
                                               : post(*other_, "push", push);
        ASSERT_EQ(reply["status"], 200) << reply.dump();
        ASSERT_EQ(answer.wait_for(kWokenWithin + 2s), std::future_status::ready);
        EXPECT_LT(Clock::now() - pushed, kWokenWithin);
        const json pulled = answer.get();
        ASSERT_EQ(pulled["status"], 200) << pulled.dump();
        ASSERT_EQ(pulled["data"][news.list].size(), 1u) << pulled.dump();
        EXPECT_EQ(pulled["data"][news.list][0]["content"], news.content);
    }
}

// News for another agent wakes the pull, which finds nothing for itself and waits on: it answers only
// at the end of its wait, empty and from where it stood.
TEST_P(WaitingPull, WithNothingForItItAnswersEmptyAtTheEndOfItsWait) {
    const std::string host = join(*other_, "host");
    const std::string viewer = join(*here_, "viewer");
    join(*other_, "third");
    const json before = post(*here_, "pull", {{"sessionId", viewer}, {"receiveConfig", {{"limit", 100}}}});
    const auto asked = Clock::now();
    auto answer = waitingPull(viewer, 600);
    ASSERT_EQ(post(*other_, "push", {{"sessionId", host}, {"type", "T"}, {"content", "x"}, {"to", "third"}})["status"],
              200);
    ASSERT_EQ(post(*other_, "push",
                   {{"sessionId", host}, {"type", "T"}, {"content", "y"}, {"to", "third"}, {"ephemeral", true}})["status"],
              200);
    const json pulled = answer.get();
    EXPECT_GE(Clock::now() - asked, 550ms);
    ASSERT_EQ(pulled["status"], 200);
    EXPECT_TRUE(pulled["data"]["messages"].empty());
    EXPECT_TRUE(pulled["data"]["ephemeralEvents"].empty());
    EXPECT_EQ(pulled["data"]["nextLocalOffset"], before["data"]["nextLocalOffset"]);
    EXPECT_EQ(pulled["data"]["nextGlobalOffset"], 1);  // past the logged one for the third agent
}

// A server being shut down answers its waiting pulls at once with what they have.
TEST_P(WaitingPull, AShutdownAnswersWaitingPullsAtOnce) {
    const std::string viewer = join(*here_, "viewer");
    auto answer = waitingPull(viewer);
    const auto asked = Clock::now();
    here_->shutdown();
    ASSERT_EQ(answer.wait_for(kWokenWithin + 2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, kWokenWithin);
    EXPECT_EQ(answer.get()["status"], 200);
}

INSTANTIATE_TEST_SUITE_P(Stores, WaitingPull, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TwoInstancesOnRedis" : "OneInstanceInMemory";
                         });

// The order of watching, news and parking: news that comes between a pull's read and its parking
// must not be lost, and news of other channels must not wake it.
TEST(PullWaiters, NewsBetweenReadAndParkingIsNotLost) {
    PullWaiters waiters;
    const auto far = PullWaiters::Clock::now() + 1h;
    struct Case {
        const char* what;
        std::function<void(const PullWaiters::WaiterPtr&)> before;  // between watch and park
        std::function<void()> after;                                // once parked
        bool ran;
    };
    const std::vector<Case> cases{
        {"news before parking", [&](auto&) { waiters.changed("c"); }, [] {}, true},
        {"news after parking", [](auto&) {}, [&] { waiters.changed("c"); }, true},
        {"news of any channel", [](auto&) {}, [&] { waiters.changed(""); }, true},
        {"news of another channel", [&](auto&) { waiters.changed("d"); }, [&] { waiters.changed("d"); }, false},
        {"forgotten", [&](const auto& w) { waiters.forget(w); }, [&] { waiters.changed("c"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto waiter = PullWaiters::makeWaiter();
        waiters.watch(waiter, "c");
        c.before(waiter);
        bool ran = false;
        waiters.park(waiter, far, [&] { ran = true; });
        c.after();
        EXPECT_EQ(ran, c.ran);
        waiters.forget(waiter);
    }
    EXPECT_EQ(waiters.parked(), 0u);
}

TEST(PullWaiters, TheDeadlineAndClosingEndTheWait) {
    PullWaiters waiters;
    std::promise<void> expired;
    const auto soon = PullWaiters::Clock::now() + 50ms;
    auto first = PullWaiters::makeWaiter();
    waiters.watch(first, "c");
    waiters.park(first, soon, [&] { expired.set_value(); });
    EXPECT_EQ(expired.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(PullWaiters::Clock::now(), soon);

    int ran = 0;
    auto parked = PullWaiters::makeWaiter();
    waiters.watch(parked, "c");
    waiters.park(parked, PullWaiters::Clock::now() + 1h, [&] { ++ran; });
    waiters.close();
    EXPECT_EQ(ran, 1);
    auto late = PullWaiters::makeWaiter();  // after closing, nothing waits
    waiters.watch(late, "c");
    waiters.park(late, PullWaiters::Clock::now() + 1h, [&] { ++ran; });
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace kavri_platform
