#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri_host {

// Counts events that come in bursts, so that a burst costs one log line with its size: a burst
// ends after a second without an event, or after ten seconds at the latest (an endless stream
// still shows up in the log).
class BurstCounter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kQuiet = std::chrono::seconds(1);
    static constexpr auto kLongest = std::chrono::seconds(10);

    void add(Clock::time_point now) {
        if (burst_ == 0) started_ = now;
        ++burst_;
        ++total_;
        last_ = now;
    }
    // When the open burst ends, if one is open.
    std::optional<Clock::time_point> endsAt() const {
        if (burst_ == 0) return std::nullopt;
        return std::min(last_ + kQuiet, started_ + kLongest);
    }
    // The size of the burst that has ended by now (every open one when `all`), else 0; a burst is
    // taken once.
    uint64_t takeEnded(Clock::time_point now, bool all = false) {
        const auto end = endsAt();
        if (!end || (!all && now < *end)) return 0;
        const uint64_t size = burst_;
        burst_ = 0;
        return size;
    }
    uint64_t total() const { return total_; }

private:
    uint64_t burst_ = 0;
    uint64_t total_ = 0;
    Clock::time_point started_{};
    Clock::time_point last_{};
};

}  // namespace kavri_host
