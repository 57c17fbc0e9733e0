#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavri_platform {

// Counts attempts per key (an e-mail address, a client address, …). A key that reached its limit
// within the window is blocked until the window that began with its first attempt has passed.
class SignInLimiter {
public:
    SignInLimiter(int limit, std::chrono::milliseconds window) : limit_(limit), window_(window.count()) {}

    bool blocked(const std::string& key, int64_t nowMs);
    void noteFailure(const std::string& key, int64_t nowMs);
    // Counts an attempt before it is made, so concurrent attempts cannot all pass one check: false
    // (nothing counted) when the key is blocked.
    bool reserve(const std::string& key, int64_t nowMs);
    // Takes back one reserved attempt that did not fail.
    void release(const std::string& key);
    void clear(const std::string& key);

private:
    struct Failures {
        int count = 0;
        int64_t windowStartMs = 0;
    };
    bool blockedLocked(const std::string& key, int64_t nowMs);
    void countLocked(const std::string& key, int64_t nowMs);

    const int limit_;
    const int64_t window_;
    std::mutex mutex_;
    std::unordered_map<std::string, Failures> failures_;
};

}  // namespace kavri_platform
