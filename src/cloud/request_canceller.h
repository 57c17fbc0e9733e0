#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kavri_host {

// Ends the service requests of one sharing run when the run stops, so that a silent service never
// holds a stop: requests waiting at that moment end at once, and the few made afterwards (the
// goodbye to the channel) get a short time only. Shared by every client of the run; thread-safe.
class RequestCanceller {
public:
    // The most a request may take once the run is stopping.
    static constexpr int32_t kWindUpMs = 250;

    void cancel();
    // For the next run; only once every request of the previous one has ended.
    void reset();
    bool cancelled() const;

    // Waits for the duration or until cancelled or nudged; true when cancelled.
    bool sleepFor(std::chrono::milliseconds duration);
    // Ends the sleep under way early, or the next one when none is: there is work that should not
    // wait for the sleep's end.
    void nudge();

    // A request's wait: while it lives, `cancel` wakes the libcurl multi handle `multi` (CURLM*).
    class Waiting {
    public:
        Waiting(RequestCanceller* canceller, void* multi);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        RequestCanceller* canceller_;
        void* multi_;
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool nudged_ = false;
    std::set<void*> waiting_;
};

}  // namespace kavri_host
