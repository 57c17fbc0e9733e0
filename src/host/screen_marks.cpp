/*
 * Holds the dot and strokes the phone draws and hands them to the overlay as scenes. Messages
 * change the marks under the mutex and then wake the overlay, which asks for the scene through
 * refresh. Expiry happens only inside refresh, so old marks go when the overlay next asks.
 */
#include "host/screen_marks.h"

namespace kavri_host {
namespace {

using nlohmann::json;

// A member of the wrong type counts as absent.
double numberMember(const json& message, const char* name) {
    const auto member = message.find(name);
    return member != message.end() && member->is_number() ? member->get<double>() : 0.0;
}

}  // namespace

ScreenMarks::ScreenMarks(const MakeOverlay& makeOverlay, MapPoint map, std::function<Clock::time_point()> now)
    : map_(std::move(map)), now_(std::move(now)) {
    // Created in the body, once the other members are ready, because the callback uses them.
    if (makeOverlay) overlay_ = makeOverlay([this](bool woken) { return refresh(woken); });
}

ScreenMarks::~ScreenMarks() {
    // The overlay's thread calls back into this object: it ends before anything else goes.
    overlay_.reset();
}

void ScreenMarks::wake() {
    if (overlay_) overlay_->wake();
}

void ScreenMarks::handle(const json& message) {
    const auto member = message.find("kind");
    const std::string kind = member != message.end() && member->is_string() ? member->get<std::string>() : "";
    if (kind == "clear") {
        {
            std::lock_guard lock(mutex_);
            strokes_.clear();
            points_ = 0;
            dotShown_ = false;
        }
        // Woken after the lock is released, since refresh takes the same mutex.
        wake();
        return;
    }
    if (kind != "dot" && kind != "line") return;
    const auto point = map_ ? map_(numberMember(message, "x"), numberMember(message, "y")) : std::nullopt;
    if (!point) return;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        if (kind == "dot") {
            dot_ = *point;
            dotShown_ = true;
            dotSetAt_ = now;
        } else {
            // The limit counts points over all strokes. A point beyond it is dropped without
            // renewing lastPointAt_, so a full drawing still expires 20 s after its last kept
            // point.
            if (points_ >= kMaxPoints) return;
            const auto start = message.find("start");
            // A line point arriving after a clear or expiry opens a stroke even without "start",
            // so back() has one to add to.
            if ((start != message.end() && start->is_boolean() && start->get<bool>()) || strokes_.empty())
                strokes_.emplace_back();
            strokes_.back().push_back(*point);
            ++points_;
            lastPointAt_ = now;
        }
    }
    wake();
}

std::optional<platform::MarkScene> ScreenMarks::refresh(bool woken) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    bool changed = false;
    if (dotShown_ && now - dotSetAt_ > kDotLife) {
        dotShown_ = false;
        changed = true;
    }
    if (!strokes_.empty() && now - lastPointAt_ > kStrokeLife) {
        strokes_.clear();
        points_ = 0;
        changed = true;
    }
    // Nothing returned means the picture stands; an empty scene means the marks are gone.
    if (!changed && !woken) return std::nullopt;
    platform::MarkScene scene;
    scene.strokes = strokes_;
    if (dotShown_) scene.dot = dot_;
    return scene;
}

}  // namespace kavri_host
