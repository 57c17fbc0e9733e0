#pragma once

#include "platform/mark_overlay.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavri_host {

// What the phone points at, drawn on the PC's screen for the person there: a dot that fades after
// 1.5 s, and strokes that go 20 s after their last point. One per run.
class ScreenMarks {
public:
    using Clock = std::chrono::steady_clock;
    using MakeOverlay = std::function<std::unique_ptr<platform::MarkOverlay>(platform::MarkOverlay::Refresh)>;
    // The phone's normalised picture point on the screen, as pointer messages are aimed; nothing
    // when nothing is shared or the shared window is minimised.
    using MapPoint = std::function<std::optional<platform::ScreenPoint>(double x, double y)>;

    static constexpr size_t kMaxPoints = 20000;
    static constexpr auto kDotLife = std::chrono::milliseconds(1500);
    static constexpr auto kStrokeLife = std::chrono::seconds(20);

    // Without `makeOverlay` the marks are kept but never shown.
    ScreenMarks(const MakeOverlay& makeOverlay, MapPoint map, std::function<Clock::time_point()> now = Clock::now);
    ~ScreenMarks();
    ScreenMarks(const ScreenMarks&) = delete;
    ScreenMarks& operator=(const ScreenMarks&) = delete;

    // A "mark" message: "clear", "dot" or "line"; anything else, or a point that cannot be placed,
    // is dropped.
    void handle(const nlohmann::json& message);
    // The overlay's question: drops what has expired, and gives the scene when it changed (or
    // always when `woken`).
    std::optional<platform::MarkScene> refresh(bool woken);

private:
    void wake();

    MapPoint map_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::vector<std::vector<platform::ScreenPoint>> strokes_;
    size_t points_ = 0;
    platform::ScreenPoint dot_;
    Clock::time_point dotSetAt_;
    Clock::time_point lastPointAt_;
    bool dotShown_ = false;
    std::unique_ptr<platform::MarkOverlay> overlay_;  // last: its thread reads the above
};

}  // namespace kavri_host
