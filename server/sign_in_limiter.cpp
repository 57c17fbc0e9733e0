#include "sign_in_limiter.h"

namespace kavri_platform {

void SignInLimiter::dropOld(int64_t nowMs) {
    std::erase_if(failures_, [&](const auto& entry) { return nowMs - entry.second.windowStartMs >= window_; });
}

bool SignInLimiter::blocked(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    if (nowMs - it->second.windowStartMs >= window_) {
        failures_.erase(it);
        return false;
    }
    return it->second.count >= limit_;
}

void SignInLimiter::noteFailure(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Keeps the table from growing with every address that ever failed once.
    if (failures_.size() > 10000) dropOld(nowMs);
    Failures& failures = failures_[key];
    if (failures.count == 0 || nowMs - failures.windowStartMs >= window_) failures = Failures{0, nowMs};
    ++failures.count;
}

void SignInLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

}  // namespace kavri_platform
