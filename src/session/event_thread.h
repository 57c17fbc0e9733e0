#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavri_host {

// One thread that runs posted work in order, and every tick interval the registered tick functions.
// The peer library's own threads hand their events here so that nothing the host does in a callback
// can block them.
class EventThread {
public:
    explicit EventThread(std::chrono::milliseconds tickInterval = std::chrono::milliseconds(250));
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Safe from any thread; work posted after the destructor began is dropped.
    void post(std::function<void()> work);
    // The tick runs until it returns false.
    void addTick(std::function<bool()> tick);
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // Shared with the thread, which may outlive this object when the last owner lets go from a
    // callback running on it.
    struct State {
        std::chrono::milliseconds tickInterval;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        std::vector<std::function<bool()>> ticks;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kavri_host
