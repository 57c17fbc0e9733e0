/*
 * Ends waiting requests and sleeps through one flag guarded by a mutex. A request registers its
 * multi handle through a Waiting object; cancel() sets the flag, wakes the registered handles and
 * the sleepers, and the flag stays set until reset().
 */
#include "cloud/request_canceller.h"

#include <curl/curl.h>

namespace kavri_host {

void RequestCanceller::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Under the lock: a request cannot free its handle while it is being woken.
    for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
    wake_.notify_all();
}

void RequestCanceller::reset() {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
}

bool RequestCanceller::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool RequestCanceller::sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return cancelled_ || nudged_; });
    // Used up by this sleep even when the full time ran out, so one nudge ends at most one sleep.
    nudged_ = false;
    return cancelled_;
}

void RequestCanceller::nudge() {
    std::lock_guard lock(mutex_);
    nudged_ = true;
    wake_.notify_all();
}

RequestCanceller::Waiting::Waiting(RequestCanceller* canceller, void* multi) : canceller_(canceller), multi_(multi) {
    // Without a canceller nothing is registered, and the destructor has nothing to remove.
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mutex_);
    canceller_->waiting_.insert(multi_);
}

RequestCanceller::Waiting::~Waiting() {
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mutex_);
    canceller_->waiting_.erase(multi_);
}

}  // namespace kavri_host
