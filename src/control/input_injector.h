#pragma once

#include "control/burst_counter.h"
#include "control/input_command.h"
#include "control/input_queue.h"
#include "platform/input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host {

// Where the pointer is, in the shared picture's normalised coordinates.
struct PointerPosition {
    bool on = false;  // inside the shared area
    double x = 0;
    double y = 0;
};

// Turns the phone's pointer and keyboard messages into synthetic input aimed at the shared area,
// and remembers what the phone holds down so that it can all be let go.
//
// Messages are read on arrival and replayed in order by a worker thread of the injector's own: a
// long text takes seconds to type, and the thread that delivers the phone's messages (and key
// frame requests) must not wait for it. Release-all and control going off cut a text short.
class InputInjector {
public:
    // `controlAllowed`, when given, is read before each queued message is replayed and while text
    // is typed: once control is off, what still waits is dropped and counted as refused.
    explicit InputInjector(platform::InputDevice& device, const std::atomic<bool>* controlAllowed = nullptr);
    // Drops what waits, lets go of everything held, and ends the worker.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // "move", "down", "up", "wheel", "click", "key", "combo", "text", "release-all"; other types are
    // ignored. A member of the wrong type ends the handling of that message. Returns at once.
    void handle(const nlohmann::json& message);
    void releaseAll();
    // An input message refused because control is off: counted, and logged once per burst.
    void refuse(const nlohmann::json& message);
    // Waits until everything queued before the call has been replayed.
    void waitIdle();
    PointerPosition pointerPosition();
    // The screen pixel a normalised point of the shared picture aims at, as pointer messages are
    // aimed; nothing when nothing is shared or the shared window is minimised. Any thread.
    std::optional<platform::ScreenPoint> screenPoint(double x, double y);

    // Set by whoever starts a share: exactly one of the two is non-zero while something is shared.
    void setTargetWindow(platform::WindowHandle window) { targetWindow_ = window; }
    void setTargetMonitor(platform::MonitorHandle monitor) { targetMonitor_ = monitor; }
    platform::WindowHandle targetWindow() const { return targetWindow_; }
    platform::MonitorHandle targetMonitor() const { return targetMonitor_; }

    uint64_t inputCount() const { return inputCount_; }
    // Pointer injections the device refused.
    uint64_t refusedCount() const { return refusedCount_; }
    // Input messages refused because control was off.
    uint64_t controlOffCount();
    // Input messages dropped because too many were waiting.
    uint64_t overflowCount();

private:
    struct Aim {
        int32_t px = 0;
        int32_t py = 0;
        int32_t ax = 0;
        int32_t ay = 0;
    };

    void post(InputCommand command);
    void work();
    void logEndedBursts(std::unique_lock<std::mutex>& lock, bool all);
    bool allowed() const { return controlAllowed_ == nullptr || controlAllowed_->load(); }

    // Worker thread only, from here on.
    void replay(const InputCommand& command);
    std::optional<platform::Rect> targetRect();
    std::optional<Aim> aim(double x, double y);
    Aim aimAtScreen(int32_t px, int32_t py);
    void pointer(const InputCommand& command);
    void key(VirtualKey vk, bool down);
    void combo(const InputCommand& command);
    void text(const InputCommand& command);
    void release();
    // One call for the records of one pointer event; refusals are counted and logged here. No aim:
    // the records do not move the pointer.
    void injectPointer(const std::vector<platform::InputRecord>& records, const Aim* aim);
    platform::InputRecord keyRecord(VirtualKey vk, bool up);

    platform::InputDevice& device_;
    const std::atomic<bool>* controlAllowed_;
    std::atomic<platform::WindowHandle> targetWindow_{0};
    std::atomic<platform::MonitorHandle> targetMonitor_{0};
    std::set<int> heldButtons_;
    std::set<VirtualKey> heldKeys_;
    std::atomic<uint64_t> inputCount_{0};
    std::atomic<uint64_t> refusedCount_{0};

    std::mutex mutex_;  // the queue, the bursts and the worker's state
    std::condition_variable wake_;
    std::condition_variable idle_;
    InputQueue queue_;
    BurstCounter controlOff_;
    BurstCounter overflow_;
    bool busy_ = false;
    std::atomic<bool> stopping_{false};
    // Grows with every release-all queued: a text being typed stops when it changes.
    std::atomic<uint64_t> releases_{0};
    std::thread worker_;
};

// Decides which pointer reports reach the phone: only changes, and only once sent.
class CursorReporter {
public:
    // The message to send for this position, or nothing when the phone already has it.
    std::optional<nlohmann::json> messageFor(const PointerPosition& now) const;
    // The message for now was accepted by the channel.
    void sent(const PointerPosition& now) { last_ = now; }
    // A new peer has seen nothing yet.
    void reset() { last_ = PointerPosition{false, -1.0, -1.0}; }

private:
    PointerPosition last_{false, -1.0, -1.0};
};

}  // namespace kavri_host
