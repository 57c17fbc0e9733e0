#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kavri_host {

// Waits for a promise's reply without blocking forever; for use off webrtcbin's own thread only.
class PromiseWaiter {
public:
    PromiseWaiter() : state_(std::make_shared<State>()) {
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto* state = static_cast<std::shared_ptr<State>*>(data);
                std::lock_guard lock((*state)->mutex);
                (*state)->done = true;
                (*state)->wake.notify_all();
            },
            new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PromiseWaiter() { gst_promise_unref(promise_); }
    PromiseWaiter(const PromiseWaiter&) = delete;
    PromiseWaiter& operator=(const PromiseWaiter&) = delete;

    GstPromise* promise() const { return promise_; }
    // False when no reply came in time (or the promise was dropped); on true `reply` is the
    // reply's structure, owned by the promise, which may be null for a bare success.
    bool wait(std::chrono::milliseconds timeout, const GstStructure*& reply) {
        std::unique_lock lock(state_->mutex);
        if (!state_->wake.wait_for(lock, timeout, [&] { return state_->done; })) return false;
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return false;  // already settled
        reply = gst_promise_get_reply(promise_);
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

// How long a caller waits for the library's reply to a statistics or description request.
constexpr auto kLibraryReplyWait = std::chrono::seconds(2);

}  // namespace kavri_host
