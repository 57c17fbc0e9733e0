/*
 * Keeps the phone informed of the PC's battery and screen state by polling both from the caller's
 * tick. Each report has its own due time and goes out when the reading differs from the last one
 * delivered or the peer is still owed one. A value counts as delivered only once send returns
 * true, so a refused report stays due.
 */
#include "host/pc_reports.h"

#include "app/log.h"

namespace kavri_host {

void PcReports::newPeer() {
    batteryOwed_ = true;
    screenOwed_ = true;
    nextBattery_.reset();
    nextScreen_.reset();
}

void PcReports::tick(Clock::time_point now, const Send& send) {
    if (battery_) reportBattery(now, send);
    if (screen_ != nullptr) reportScreen(now, send);
}

void PcReports::reportBattery(Clock::time_point now, const Send& send) {
    if (nextBattery_ && now < *nextBattery_) return;
    nextBattery_ = now + kBatteryEvery;
    const auto battery = battery_();
    // No reading leaves the report owed, and the next look comes after the full 30 s.
    if (!battery) return;
    const bool changed = !sentBattery_ || sentBattery_->percent != battery->percent ||
                         sentBattery_->charging != battery->charging;
    if (!changed && !batteryOwed_) return;
    if (send({{"t", "battery"}, {"percent", battery->percent}, {"charging", battery->charging}})) {
        sentBattery_ = battery;
        batteryOwed_ = false;
    } else {
        // Most often the new peer's channel is not open yet: the phone should not wait 30 s for it.
        nextBattery_ = now + kRetryAfter;
    }
}

void PcReports::reportScreen(Clock::time_point now, const Send& send) {
    if (nextScreen_ && now < *nextScreen_) return;
    nextScreen_ = now + kScreenEvery;
    const std::string state = platform::screenStateName(screen_->read());
    if (state != loggedScreen_) {
        logLine("screen: " + state);
        loggedScreen_ = state;
    }
    // send runs last, so an unchanged state that nobody is owed sends nothing.
    if ((state != sentScreen_ || screenOwed_) && send({{"t", "screen"}, {"state", state}})) {
        sentScreen_ = state;
        screenOwed_ = false;
    }
}

}  // namespace kavri_host
