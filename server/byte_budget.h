#pragma once

#include <atomic>
#include <cstddef>

namespace kavri_platform {

// A number of bytes that may be held at once, taken and given back from any thread.
class ByteBudget {
public:
    explicit ByteBudget(size_t limit) : limit_(limit) {}

    // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
    bool take(size_t bytes) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    // Takes `bytes` even beyond the limit, for what the server itself must keep (presence events).
    void force(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

}  // namespace kavri_platform
