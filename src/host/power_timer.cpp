/*
 * Carries out the phone's power requests, each on a detached thread that waits for its deadline.
 * Requests and threads meet in the shared state: an accepted request or a cancel raises the
 * generation, and a thread holding an older number ends without acting. A new request therefore
 * replaces a waiting one with no need to stop its thread.
 */
#include "host/power_timer.h"

#include "app/log.h"

#include <thread>

namespace kavri_host {

PowerTimer::PowerTimer(std::shared_ptr<platform::PowerControl> power, Clock::duration immediateDelay)
    : state_(std::make_shared<State>()), immediateDelay_(immediateDelay) {
    state_->power = std::move(power);
}

void PowerTimer::handle(const std::string& action, int64_t inSeconds, bool& ok, std::string& error) {
    ok = true;
    error.clear();
    if (action == "cancel") {
        std::lock_guard lock(state_->mutex);
        if (state_->pending.empty()) {
            ok = false;
            error = "No timer was set.";
            return;
        }
        // The waiting thread sees its number is stale on its next look, at most about 250 ms
        // later.
        ++state_->generation;
        logLine("power: timed " + state_->pending + " cancelled");
        state_->pending.clear();
        return;
    }
    if (action == "status") return;
    ok = start(action, inSeconds, error);
}

bool PowerTimer::start(const std::string& action, int64_t inSeconds, std::string& error) {
    if (action != "lock" && action != "sleep" && action != "restart" && action != "shutdown") {
        error = "Unknown action.";
        return false;
    }
    // One comparison covers both ends: -1 turns into a huge unsigned value and fails it, while
    // 86400 still passes.
    const auto delay = static_cast<uint64_t>(inSeconds);
    if (delay > static_cast<uint64_t>(kMaxDelaySeconds)) {
        error = "A timer runs for up to 24 hours.";
        return false;
    }
    logLine("power: " + action + " asked by the phone" + (delay > 0 ? ", in " + std::to_string(delay) + " s" : ""));
    Clock::time_point deadline;
    uint32_t generation = 0;
    {
        std::lock_guard lock(state_->mutex);
        generation = ++state_->generation;
        // An action without a delay is not listed as pending, so "cancel" refuses it and it still
        // runs after immediateDelay_. A timer that was waiting is replaced all the same.
        state_->pending = delay > 0 ? action : std::string();
        deadline = Clock::now() + (delay > 0 ? Clock::duration(std::chrono::seconds(delay)) : immediateDelay_);
        state_->deadline = deadline;
    }
    std::thread(waitAndPerform, state_, action, generation, deadline).detach();
    return true;
}

void PowerTimer::waitAndPerform(std::shared_ptr<State> state, std::string action, uint32_t generation,
                                Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) {
            {
                // Checking the generation and clearing the pending action under one lock means a
                // cancel finds either a timer it can still stop or none.
                std::lock_guard lock(state->mutex);
                if (state->generation != generation) return;
                state->pending.clear();
            }
            const std::string failure = state->power ? state->power->perform(action) : "no power control";
            logLine(failure.empty() ? "power: " + action : "power: " + action + " failed (error " + failure + ")");
            return;
        }
        if (state->generation != generation) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(250), deadline - Clock::now()));
    }
}

PowerTimer::Pending PowerTimer::pending() const {
    std::lock_guard lock(state_->mutex);
    if (state_->pending.empty()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(state_->deadline - Clock::now()).count();
    // Whole seconds, rounded down: 59.9 s left reads as 59. The clamp covers a deadline that has
    // passed before the thread cleared the action.
    return Pending{state_->pending, left > 0 ? left : 0};
}

}  // namespace kavri_host
