#pragma once

#include "platform/input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
class InputInjector {
public:
    explicit InputInjector(platform::InputDevice& device);

    // "move", "down", "up", "wheel", "click", "key", "combo", "text", "release-all"; other types are
    // ignored. A member of the wrong type ends the handling of that message.
    void handle(const nlohmann::json& message);
    void releaseAll();
    PointerPosition pointerPosition();

    // Set by whoever starts a share: exactly one of the two is non-zero while something is shared.
    void setTargetWindow(platform::WindowHandle window) { targetWindow_ = window; }
    void setTargetMonitor(platform::MonitorHandle monitor) { targetMonitor_ = monitor; }
    platform::WindowHandle targetWindow() const { return targetWindow_; }
    platform::MonitorHandle targetMonitor() const { return targetMonitor_; }

    uint64_t inputCount() const { return inputCount_; }
    uint64_t refusedCount() const { return refusedCount_; }

private:
    struct Aim {
        int32_t px = 0;
        int32_t py = 0;
        int32_t ax = 0;
        int32_t ay = 0;
    };

    std::optional<platform::Rect> targetRect();
    std::optional<Aim> aim(double x, double y);
    Aim aimAtScreen(int32_t px, int32_t py);
    void pointer(const std::string& type, const nlohmann::json& message);
    void key(const std::string& code, bool down);
    void combo(const nlohmann::json& message);
    void text(const std::string& utf8);
    // One call for the records of one pointer event; refusals are counted and logged here.
    void injectPointer(const std::vector<platform::InputRecord>& records, const Aim& aim);
    platform::InputRecord keyRecord(uint16_t vk, bool extended, bool up);

    platform::InputDevice& device_;
    std::atomic<platform::WindowHandle> targetWindow_{0};
    std::atomic<platform::MonitorHandle> targetMonitor_{0};
    std::mutex mutex_;
    std::set<int> heldButtons_;
    std::set<std::string> heldKeys_;
    std::atomic<uint64_t> inputCount_{0};
    std::atomic<uint64_t> refusedCount_{0};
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
