/*
 * Keeps waiting pulls in two indexes, by channel and by deadline, and runs each one's continuation
 * when either brings it up. A pull goes through `makeWaiter` and `watch`, then `park` or `forget`.
 * One mutex guards both indexes and the waiters' flags, and continuations run outside it, so they
 * may call back in.
 */
#include "pull_waiters.h"

#include <algorithm>

namespace kavri_platform {

struct PullWaiters::Waiter {
    std::string channel;
    bool watched = false;
    bool woken = false;
    bool parked = false;
    std::function<void()> again;
    // Set only while `parked`; multimap iterators survive other inserts and erasures, so `unhook`
    // can erase by it directly.
    std::multimap<Clock::time_point, WaiterPtr>::iterator deadline;
};

PullWaiters::PullWaiters() = default;

PullWaiters::~PullWaiters() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeTimer_.notify_all();
    // Joined without the lock, which `expire` needs to see `stopping_` and return.
    if (timer_.joinable()) timer_.join();
}

PullWaiters::WaiterPtr PullWaiters::makeWaiter() { return std::make_shared<Waiter>(); }

void PullWaiters::watch(const WaiterPtr& waiter, const std::string& channelId) {
    std::lock_guard lock(mutex_);
    // The first channel watched stays until the waiter is unhooked.
    if (waiter->watched) return;
    waiter->watched = true;
    waiter->channel = channelId;
    byChannel_[channelId].push_back(waiter);
}

std::function<void()> PullWaiters::unhook(const WaiterPtr& waiter) {
    if (waiter->watched) {
        const auto it = byChannel_.find(waiter->channel);
        if (it != byChannel_.end()) {
            std::erase(it->second, waiter);
            if (it->second.empty()) byChannel_.erase(it);
        }
        waiter->watched = false;
    }
    if (!waiter->parked) return {};
    byDeadline_.erase(waiter->deadline);
    waiter->parked = false;
    return std::move(waiter->again);
}

void PullWaiters::park(const WaiterPtr& waiter, Clock::time_point deadline, std::function<void()> again) {
    {
        std::lock_guard lock(mutex_);
        if (!waiter->woken && !closed_ && waiter->watched) {
            waiter->parked = true;
            waiter->again = std::move(again);
            waiter->deadline = byDeadline_.emplace(deadline, waiter);
            // Started by the first wait, so a service whose pulls never wait has no thread for it.
            if (!timer_.joinable()) timer_ = std::thread([this] { expire(); });
            // Only a new earliest deadline shortens the timer's sleep: asleep until 30 s, it must
            // wake for one at 10 s but not for one at 40 s.
            if (waiter->deadline == byDeadline_.begin()) wakeTimer_.notify_all();
            return;
        }
        unhook(waiter);
    }
    again();
}

void PullWaiters::forget(const WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    unhook(waiter);
}

void PullWaiters::changed(const std::string& channelId) {
    std::vector<WaiterPtr> woken;
    std::vector<std::function<void()>> runs;
    {
        std::lock_guard lock(mutex_);
        if (channelId.empty()) {
            for (const auto& [id, waiters] : byChannel_) woken.insert(woken.end(), waiters.begin(), waiters.end());
        } else if (const auto it = byChannel_.find(channelId); it != byChannel_.end()) {
            // A copy, because `unhook` erases from the channel's own list during the loop below.
            woken = it->second;
        }
        for (const WaiterPtr& waiter : woken) {
            // Set for waiters not yet parked too, so their later `park` goes on at once.
            waiter->woken = true;
            if (auto again = unhook(waiter)) runs.push_back(std::move(again));
        }
    }
    for (const auto& run : runs) run();
}

void PullWaiters::close() {
    {
        std::lock_guard lock(mutex_);
        // Set before the wake-up, so a `park` that comes in between sees it and does not wait.
        closed_ = true;
    }
    changed("");
}

bool PullWaiters::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t PullWaiters::parked() const {
    std::lock_guard lock(mutex_);
    return byDeadline_.size();
}

void PullWaiters::expire() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (byDeadline_.empty()) {
            wakeTimer_.wait(lock);
            continue;
        }
        // Copied, as the entry may be erased while the wait has released the lock.
        const auto first = byDeadline_.begin()->first;
        if (Clock::now() < first) {
            wakeTimer_.wait_until(lock, first);
            continue;
        }
        const WaiterPtr waiter = byDeadline_.begin()->second;
        auto again = unhook(waiter);
        lock.unlock();
        if (again) again();
        lock.lock();
    }
}

}  // namespace kavri_platform
