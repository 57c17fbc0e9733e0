#include "session/event_thread.h"
#include "session/host_session.h"

#include "fakes/fake_peer.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavri_host {
namespace {

using kavri_host::testing::eventually;
using testing::FakePeer;
using testing::FakePeerFactory;

// The peer library's threads, the media threads and the channel loop all meet in the session.
TEST(SessionThreads, PeerEventsMediaAndTheLoopRunTogether) {
    auto factory = std::make_shared<FakePeerFactory>();
    std::atomic<int> messages{0};
    std::atomic<int> closes{0};
    HostSession::Callbacks callbacks;
    callbacks.onControlMessage = [&](const nlohmann::json&) { ++messages; };
    callbacks.onControlClosed = [&] { ++closes; };
    HostSession session(factory, IceConfiguration{}, "kavri-host-1", callbacks);
    session.build("viewer-a", "hello");

    // Peers are only ever added by the loop thread below; the others read a snapshot of the first.
    std::shared_ptr<FakePeer> first = factory->peers.front();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the library's event thread of the first peer
        while (!stop) {
            first->events.onControlText(R"({"t":"move"})");
            first->events.onLocalCandidate("candidate:1", "video");
            first->events.onGatheringComplete();
        }
    });
    threads.emplace_back([&] {  // an encoder thread
        const uint8_t unit[] = {0, 0, 1, 0x65};
        while (!stop) {
            session.sendVideo(unit, sizeof unit, 0.0);
            session.sendControl({{"t", "cursor"}});
            (void)session.bufferedAmount();
            (void)session.rttMs();
        }
    });
    ASSERT_TRUE(eventually([&] { return messages.load() > 0; }));
    for (int i = 0; i < 200; ++i) {  // the channel loop
        session.onRemoteCandidate("viewer-a", "candidate:2", "video");
        session.checkRebuild();
        (void)session.takeSignals();
        (void)session.connected();
        (void)session.path();
        if (i == 100) session.build("viewer-b", "hello");
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    session.close();
    EXPECT_EQ(closes.load(), 2);
}

TEST(EventThread, RunsWorkInOrderAndTicksUntilTheyStop) {
    std::vector<int> order;
    std::mutex mutex;
    std::atomic<int> ticks{0};
    {
        EventThread thread(std::chrono::milliseconds(5));
        thread.addTick([&] { return ++ticks < 3; });
        for (int i = 0; i < 100; ++i)
            thread.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return order.size() == 100;
        }));
        ASSERT_TRUE(eventually([&] { return ticks.load() == 3; }));
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks.load(), 3);
}

TEST(EventThread, MayBeDestroyedByWorkRunningOnIt) {
    auto thread = std::make_shared<EventThread>();
    std::atomic<bool> ran{false};
    std::weak_ptr<EventThread> weak = thread;
    thread->post([owner = thread, &ran]() mutable {
        owner.reset();  // not the last owner yet: the test still holds one
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    // Now the last owner lets go from inside work running on the thread itself.
    std::atomic<bool> released{false};
    thread->post([keep = std::move(thread), &released]() mutable {
        keep.reset();
        released = true;
    });
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kavri_host
