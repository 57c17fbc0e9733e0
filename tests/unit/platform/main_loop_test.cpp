// The process's main loop: closures from other threads run on the thread that runs the loop, and a
// quit is never lost, also when it races with the loop's start.
#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kavri_host::platform {
namespace {

using namespace std::chrono_literals;

// Runs the loop with a rescue: a run that a quit failed to end is ended after a while and reported.
bool runEnds(MainLoop& loop) {
    std::promise<void> ended;
    auto rescue = std::async(std::launch::async, [&loop, done = ended.get_future()] {
        if (done.wait_for(5s) == std::future_status::ready) return false;
        loop.quit();
        return true;
    });
    loop.run();
    ended.set_value();
    return !rescue.get();
}

TEST(MainLoop, ClosuresFromOtherThreadsRunInOrderOnTheLoopsThreadAndNeverInsideTheCall) {
    auto loop = makeMainLoop();
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> seen;  // touched only on the loop's thread
    bool elsewhere = false;
    bool ranBeforeRun = false;
    bool running = false;
    // Posted before the loop runs, from this thread: it waits for run().
    loop->post([&] {
        ranBeforeRun = !running;
        elsewhere |= std::this_thread::get_id() != mainThread;
    });
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i) {
            loop->post([&, i] {
                elsewhere |= std::this_thread::get_id() != mainThread;
                seen.push_back(i);
            });
        }
        loop->post([&] { loop->quit(); });
    });
    running = true;
    EXPECT_TRUE(runEnds(*loop));
    poster.join();
    EXPECT_FALSE(ranBeforeRun);
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(MainLoop, AQuitFromAnotherThreadAsTheLoopStartsIsNeverLost) {
    for (int turn = 0; turn < 300; ++turn) {
        auto loop = makeMainLoop();
        std::atomic<bool> go{false};
        std::thread quitter([&] {
            while (!go) {
            }
            loop->quit();
        });
        go = true;
        EXPECT_TRUE(runEnds(*loop)) << "turn " << turn;
        quitter.join();
    }
}

TEST(MainLoop, AQuitBeforeRunEndsOnlyTheNextRun) {
    auto loop = makeMainLoop();
    loop->quit();
    bool ran = false;
    loop->post([&] { ran = true; });
    loop->run();  // returns at once
    EXPECT_FALSE(ran);
    // The honoured request must not end the following run before its work.
    bool second = false;
    loop->post([&] {
        second = true;
        loop->quit();
    });
    EXPECT_TRUE(runEnds(*loop));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(second);
}

TEST(MainLoop, ClosuresLeftWaitingDieWithTheirLoop) {
    std::atomic<int> stale{0};
    {
        auto gone = makeMainLoop();
        std::thread([&] { gone->post([&] { ++stale; }); }).join();
    }
    auto next = makeMainLoop();
    bool ran = false;
    next->post([&] {
        ran = true;
        next->quit();
    });
    EXPECT_TRUE(runEnds(*next));
    EXPECT_TRUE(ran);
    EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace kavri_host::platform
