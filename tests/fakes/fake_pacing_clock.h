#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "media/pacing_clock.h"

namespace kavri_host::testing {

// Virtual time that moves only through the paced loop's own sleeps, and only as far as the test
// allows: runUntil(t) lets the loop run every turn up to t and returns once it waits beyond t.
class FakePacingClock final : public PacingClock {
public:
    std::chrono::nanoseconds now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void sleepFor(std::chrono::milliseconds duration) override {
        std::unique_lock lock(mutex_);
        const auto target = now_ + duration;
        while (target > limit_ && !interrupted_ && !woken_) {
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock);
        }
        waiting_ = false;
        // A wake ends the sleep at the moment it came: virtual time stands still meanwhile.
        if (woken_) {
            woken_ = false;
            return;
        }
        if (!interrupted_) now_ = target;
    }

    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }

    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }
    void resume() override {
        std::lock_guard lock(mutex_);
        interrupted_ = false;
    }

    // Lets virtual time run to `until` (from the start of the clock) and waits until the loop
    // sleeps past it.
    void runUntil(std::chrono::nanoseconds until) {
        std::unique_lock lock(mutex_);
        limit_ = until;
        waiting_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return waiting_ || interrupted_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds now_{0};
    std::chrono::nanoseconds limit_{0};
    bool waiting_ = false;
    bool interrupted_ = false;
    bool woken_ = false;
};

}  // namespace kavri_host::testing
