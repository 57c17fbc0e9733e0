#pragma once

#include "platform/battery.h"
#include "platform/screen_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kavri_host {

// What the PC tells the phone unasked: its battery ("battery", at most every 30 s) and whether its
// screen can be used ("screen", at most every second), each sent when it changed and at once to a
// new peer. A report the channel did not take is tried again a second later.
class PcReports {
public:
    using Clock = std::chrono::steady_clock;
    using Send = std::function<bool(const nlohmann::json&)>;
    using ReadBattery = std::function<std::optional<platform::BatteryState>()>;

    static constexpr auto kBatteryEvery = std::chrono::seconds(30);
    static constexpr auto kScreenEvery = std::chrono::seconds(1);
    static constexpr auto kRetryAfter = std::chrono::seconds(1);

    // Either may be empty: that report is never sent.
    PcReports(ReadBattery battery, platform::ScreenStateReader* screen) : battery_(std::move(battery)), screen_(screen) {}

    // The session built a new peer: it has been told nothing yet.
    void newPeer();
    // On the host controller's tick while a viewer is connected.
    void tick(Clock::time_point now, const Send& send);

private:
    void reportBattery(Clock::time_point now, const Send& send);
    void reportScreen(Clock::time_point now, const Send& send);

    ReadBattery battery_;
    platform::ScreenStateReader* screen_;
    std::optional<Clock::time_point> nextBattery_;
    std::optional<platform::BatteryState> sentBattery_;
    bool batteryOwed_ = true;  // the peer has had no battery report yet
    std::optional<Clock::time_point> nextScreen_;
    std::string sentScreen_;
    std::string loggedScreen_;
    bool screenOwed_ = true;
};

}  // namespace kavri_host
