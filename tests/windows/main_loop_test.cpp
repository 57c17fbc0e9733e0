#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavri_host::platform {
namespace {

TEST(Win32MainLoop, RunsClosuresPostedFromOtherThreadsInOrderOnItsOwnThread) {
    auto loop = makeMainLoop();
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool allOnMainThread = true;
    std::thread poster([&] {
        for (int i = 0; i < 500; ++i)
            loop->post([&, i] {
                ran.push_back(i);
                allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
            });
        loop->post([&] { loop->quit(); });
    });
    loop->run();
    poster.join();
    ASSERT_EQ(ran.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnMainThread);
}

TEST(Win32MainLoop, QuitEndsRunAfterTheRunningClosureAndOnlyOneRun) {
    auto loop = makeMainLoop();
    // A quit before run() ends that run at once and leaves the posted work for the next run.
    int ran = 0;
    loop->post([&] { ++ran; });
    loop->quit();
    loop->run();
    EXPECT_EQ(ran, 0);

    // A closure posted from inside another runs later, never inside it.
    bool nested = false;
    bool inside = false;
    loop->post([&] {
        inside = true;
        loop->post([&] {
            nested = !inside;
            std::thread([&] { loop->quit(); }).join();
        });
        inside = false;
    });
    loop->run();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(nested);
}

// The system closes the program's windows when the session ends or another program asks it to.
TEST(Win32MainLoop, AClosedLoopWindowRunsTheTerminationHandler) {
    auto loop = makeMainLoop();
    bool terminated = false;
    loop->onTermination([&] {
        terminated = true;
        loop->quit();
    });
    const HWND window = FindWindowW(L"KavriHostMainLoop", nullptr);
    ASSERT_NE(window, nullptr);
    std::thread([window] { PostMessageW(window, WM_CLOSE, 0, 0); }).join();
    loop->run();
    EXPECT_TRUE(terminated);
}

TEST(Win32MainLoop, WorkStillWaitingAtTheEndIsDroppedWithoutRunning) {
    std::atomic<int> ran{0};
    {
        auto loop = makeMainLoop();
        loop->post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kavri_host::platform
