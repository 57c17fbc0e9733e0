#pragma once

#include "platform/pc_actions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kavri_host {

// The phone's lock, sleep, restart and shutdown requests, at once or after a delay. One per process:
// a timer set by the phone keeps running after the viewer leaves. Each accepted request or cancel
// takes a new generation, and a waiting action runs only if its generation is still the latest.
class PowerTimer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kMaxDelaySeconds = 86400;

    struct Pending {
        std::string action;  // "" when nothing waits for its timer
        int64_t secondsLeft = 0;
    };

    explicit PowerTimer(std::shared_ptr<platform::PowerControl> power,
                        Clock::duration immediateDelay = std::chrono::milliseconds(800));

    // The reply members of a "power" request: `action`, `ok`, `error`, `pending`, `inSeconds`.
    // `inSeconds` is taken as unsigned, so a negative delay counts as too long.
    void handle(const std::string& action, int64_t inSeconds, bool& ok, std::string& error);
    Pending pending() const;

private:
    // Shared with the timer threads, which may outlive this object.
    struct State {
        std::shared_ptr<platform::PowerControl> power;
        std::mutex mutex;
        std::string pending;
        Clock::time_point deadline;
        std::atomic<uint32_t> generation{0};
    };
    static void waitAndPerform(std::shared_ptr<State> state, std::string action, uint32_t generation,
                               Clock::time_point deadline);
    bool start(const std::string& action, int64_t inSeconds, std::string& error);

    std::shared_ptr<State> state_;
    Clock::duration immediateDelay_;
};

}  // namespace kavri_host
