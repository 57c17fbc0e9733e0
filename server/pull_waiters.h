#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavri_platform {

// Pulls that found nothing wait here for news of their channel. A pull is watched from the moment it
// reads its channel (while it holds the channel), so news that comes between that read and its
// parking is not missed: parking then goes on at once.
class PullWaiters {
public:
    using Clock = std::chrono::steady_clock;
    struct Waiter;  // one waiting pull
    using WaiterPtr = std::shared_ptr<Waiter>;

    PullWaiters();
    // Parked pulls are dropped without running.
    ~PullWaiters();
    PullWaiters(const PullWaiters&) = delete;
    PullWaiters& operator=(const PullWaiters&) = delete;

    static WaiterPtr makeWaiter();
    // From now on, news of `channelId` wakes the waiter.
    void watch(const WaiterPtr& waiter, const std::string& channelId);
    // Runs `again` once: on news of the watched channel, at `deadline`, on close(), or at once when
    // news came since watch() or the waiters are closed. It runs on whichever thread noticed, so it
    // only hands the work on.
    void park(const WaiterPtr& waiter, Clock::time_point deadline, std::function<void()> again);
    // The pull answers without waiting.
    void forget(const WaiterPtr& waiter);
    // News of one channel; "" for news of any channel that may have been missed.
    void changed(const std::string& channelId);
    // Every parked pull goes on at once, and none waits from now on.
    void close();
    bool closed() const;
    // Parked now (for tests and benchmarks).
    size_t parked() const;

private:
    void expire();
    // Takes the waiter out of both indexes; returns its `again` when it was parked. Lock held.
    std::function<void()> unhook(const WaiterPtr& waiter);

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wakeTimer_;
    bool stopping_ = false;
    bool closed_ = false;
    std::unordered_map<std::string, std::vector<WaiterPtr>> byChannel_;
    std::multimap<Clock::time_point, WaiterPtr> byDeadline_;
    std::thread timer_;  // ends parked pulls at their deadlines
};

}  // namespace kavri_platform
