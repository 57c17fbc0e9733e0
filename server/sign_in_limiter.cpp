/*
 * Keeps a count and a window start per key in one table guarded by one mutex. The public methods
 * take the mutex, which is not recursive, and the Locked helpers expect it held. Time comes from
 * the caller and must use one clock throughout.
 */
#include "sign_in_limiter.h"

namespace kavri_platform {

bool SignInLimiter::blockedLocked(const std::string& key, int64_t nowMs) {
    const auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    // The window is fixed, not sliding: with a window of 60000 and a first attempt at 1000, the
    // key is free again at 61000, whatever came between.
    if (nowMs - it->second.windowStartMs >= window_) {
        failures_.erase(it);
        return false;
    }
    return it->second.count >= limit_;
}

void SignInLimiter::countLocked(const std::string& key, int64_t nowMs) {
    // Keeps the table from growing with every key that ever failed once.
    if (failures_.size() > 10000) {
        std::erase_if(failures_, [&](const auto& entry) { return nowMs - entry.second.windowStartMs >= window_; });
    }
    Failures& failures = failures_[key];
    if (failures.count == 0 || nowMs - failures.windowStartMs >= window_) failures = Failures{0, nowMs};
    ++failures.count;
}

bool SignInLimiter::blocked(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    return blockedLocked(key, nowMs);
}

void SignInLimiter::noteFailure(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    countLocked(key, nowMs);
}

bool SignInLimiter::reserve(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (blockedLocked(key, nowMs)) return false;
    countLocked(key, nowMs);
    return true;
}

void SignInLimiter::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key);
    // An entry that reaches zero is removed, so the next attempt opens a new window.
    if (it != failures_.end() && --it->second.count <= 0) failures_.erase(it);
}

void SignInLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

}  // namespace kavri_platform
