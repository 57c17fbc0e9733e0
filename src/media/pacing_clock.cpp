/*
 * Sleeps are waits on a condition variable, so another thread can cut them short. Two flags under
 * one mutex decide that: interrupted_ lasts until resume, while woken_ is used up by one sleep.
 */
#include "media/pacing_clock.h"

#include <condition_variable>
#include <mutex>

namespace kavri_host {

namespace {

class SteadyPacingClock final : public PacingClock {
public:
    std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

    void sleepFor(std::chrono::milliseconds duration) override {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, duration, [this] { return interrupted_ || woken_; });
        // Cleared under the same lock as the wait, so a wake sent before the sleep still ends one
        // sleep, and several such wakes count as one.
        woken_ = false;
    }

    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    }

    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        wake_.notify_all();
    }

    void resume() override {
        std::lock_guard lock(mutex_);
        interrupted_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool interrupted_ = false;
    bool woken_ = false;
};

}  // namespace

std::unique_ptr<PacingClock> makeSteadyPacingClock() { return std::make_unique<SteadyPacingClock>(); }

}  // namespace kavri_host
