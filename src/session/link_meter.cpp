/*
 * Keeps the send times of recent sender reports in a ring and matches each incoming report block
 * against them to get a round trip. The first block opens a window; once a later one arrives at
 * least kWindow after it, the difference between the two gives the loss and the largest round trip
 * met goes with it.
 */
#include "session/link_meter.h"

#include <algorithm>

namespace kavri_host {

using std::chrono::nanoseconds;

void LinkMeter::noteSenderReport(uint64_t ntpTime, nanoseconds sentAt) {
    // Shifting by 16 and cutting to 32 bits leaves the middle of the NTP time, the form in which a
    // block's LSR names the report.
    sent_[nextSent_] = {static_cast<uint32_t>(ntpTime >> 16), sentAt};
    nextSent_ = (nextSent_ + 1) % sent_.size();
}

std::optional<std::chrono::milliseconds> LinkMeter::roundTrip(nanoseconds now, const ReportBlock& block) const {
    // LSR 0: the viewer has had no sender report yet.
    if (block.lastSenderReport == 0) return std::nullopt;
    for (const Sent& sent : sent_) {
        if (sent.middle != block.lastSenderReport || sent.at == nanoseconds{0}) continue;
        // The product is taken in 64 bits before dividing, which even the largest 32-bit delay
        // fits; 32768 units become 500,000,000 ns.
        const auto held = nanoseconds(static_cast<int64_t>(block.delaySinceLastSenderReport) * 1'000'000'000 / 65536);
        const nanoseconds trip = now - sent.at - held;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(trip, nanoseconds{0}));
    }
    return std::nullopt;
}

std::optional<ReceiverReport> LinkMeter::onBlock(nanoseconds now, const ReportBlock& block) {
    if (const auto trip = roundTrip(now, block))
        worstRoundTripMs_ = std::max(worstRoundTripMs_, static_cast<int>(trip->count()));
    if (!windowStart_) {
        windowStart_ = now;
        windowFirst_ = block;
        return std::nullopt;
    }
    if (now - *windowStart_ < kWindow) return std::nullopt;
    // Sequence numbers wrap (as 32-bit differences do); packets repaired after being counted lost
    // lower the lost count, which is no negative loss.
    const auto expected = static_cast<int32_t>(block.highestSequence - windowFirst_.highestSequence);
    const int64_t lost = static_cast<int64_t>(block.cumulativeLost) - windowFirst_.cumulativeLost;
    ReceiverReport report;
    report.lossFraction = expected > 0 ? std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0) : 0.0;
    report.rttMs = worstRoundTripMs_;
    windowStart_ = now;
    // The closing block is also the next window's baseline, so no packets fall between two
    // windows.
    windowFirst_ = block;
    worstRoundTripMs_ = -1;
    return report;
}

}  // namespace kavri_host
