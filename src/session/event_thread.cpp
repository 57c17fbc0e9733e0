#include "session/event_thread.h"

#include <utility>

namespace kavri_host {

EventThread::EventThread(std::chrono::milliseconds tickInterval) : state_(std::make_shared<State>()) {
    state_->tickInterval = tickInterval;
    thread_ = std::thread([state = state_] { loop(state); });
}

EventThread::~EventThread() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (onThisThread()) {
        thread_.detach();  // the loop sees the flag when the running work returns, and ends
    } else {
        thread_.join();
    }
}

void EventThread::post(std::function<void()> work) {
    // Notified under the lock: the work may hold the last owner of this object and run (and let it
    // go) as soon as the lock is free, so nothing here may touch the object after unlocking.
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->work.push_back(std::move(work));
    state_->wake.notify_one();
}

void EventThread::addTick(std::function<bool()> tick) {
    std::lock_guard lock(state_->mutex);
    state_->ticks.push_back(std::move(tick));
}

void EventThread::loop(const std::shared_ptr<State>& state) {
    auto nextTick = std::chrono::steady_clock::now() + state->tickInterval;
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->work.empty())
            state->wake.wait_until(lock, nextTick, [&] { return state->stopping || !state->work.empty(); });
        while (!state->work.empty() && !state->stopping) {
            auto work = std::move(state->work.front());
            state->work.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // what the work captured dies outside the lock
            lock.lock();
        }
        if (!state->stopping && std::chrono::steady_clock::now() >= nextTick) {
            auto ticks = std::exchange(state->ticks, {});
            lock.unlock();
            std::vector<std::function<bool()>> keep;
            for (auto& tick : ticks)
                if (tick()) keep.push_back(std::move(tick));
            ticks.clear();
            lock.lock();
            for (auto& tick : keep) state->ticks.push_back(std::move(tick));
            nextTick = std::chrono::steady_clock::now() + state->tickInterval;
        }
    }
    // Work and ticks left behind are destroyed here, on this thread, without the lock.
    auto work = std::exchange(state->work, {});
    auto ticks = std::exchange(state->ticks, {});
    lock.unlock();
}

}  // namespace kavri_host
