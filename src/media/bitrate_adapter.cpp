#include "media/bitrate_adapter.h"

#include <algorithm>
#include <cmath>

namespace kavri_host {

namespace {
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Loss above this means the link is overrun; below the clear mark it has room. In between, the
// rate holds: some loss on a radio link says nothing about its capacity.
constexpr double kOverrunLoss = 0.10;
constexpr double kClearLoss = 0.02;
// A report covers a second of packets, a few dozen at a low rate, where one lost packet reads as
// several percent: whether the link is clear goes by an average that rises slowly with loss and
// falls at once with a clean report.
constexpr double kLossSmoothing = 0.3;
// A round trip this much above the shortest one seen means packets wait in a queue somewhere.
constexpr milliseconds kQueueingDelay{150};
constexpr double kDelayBackOff = 0.85;
constexpr double kGrowthPerSecond = 1.2;
// Longer gaps between reports do not count for more growth: the link was not probed meanwhile.
constexpr nanoseconds kLongestGrowthStep = std::chrono::seconds(2);
constexpr nanoseconds kFrameRateStep = std::chrono::seconds(2);
}  // namespace

BitrateAdapter::BitrateAdapter(LinkBudget target, LinkBudget floor)
    : target_(target),
      floor_{std::min(floor.kbps, target.kbps), std::min(floor.fps, target.fps)},
      current_(target),
      kbps_(target.kbps) {}

LinkBudget BitrateAdapter::onReport(nanoseconds now, const LinkReport& report) {
    const double loss = std::clamp(report.lossFraction, 0.0, 1.0);
    averageLoss_ = loss <= averageLoss_ ? loss : averageLoss_ + kLossSmoothing * (loss - averageLoss_);
    bool queueing = false;
    if (report.roundTrip) {
        if (!shortestRoundTrip_ || *report.roundTrip < *shortestRoundTrip_) shortestRoundTrip_ = report.roundTrip;
        queueing = *report.roundTrip > *shortestRoundTrip_ + kQueueingDelay;
    }
    if (loss > kOverrunLoss || queueing) {
        decrease(now, std::min(loss > kOverrunLoss ? 1 - loss / 2 : 1.0, queueing ? kDelayBackOff : 1.0));
    } else if (averageLoss_ < kClearLoss) {
        recover(now);
    }
    lastReport_ = now;
    current_.kbps = static_cast<int>(std::lround(kbps_));
    return current_;
}

void BitrateAdapter::decrease(nanoseconds now, double factor) {
    if (kbps_ > floor_.kbps) {
        kbps_ = std::max<double>(floor_.kbps, kbps_ * factor);
        return;
    }
    // Already at the bit rate's floor: fewer pictures leave more bits for each, and at the frame
    // rate's floor a smaller picture does.
    if (now - lastFrameRateChange_ < kFrameRateStep) return;
    if (current_.fps > floor_.fps) {
        current_.fps = std::max(floor_.fps, current_.fps / 2);
        lastFrameRateChange_ = now;
    } else if (!current_.halved) {
        current_.halved = true;
        lastFrameRateChange_ = now;
    }
}

void BitrateAdapter::recover(nanoseconds now) {
    if (current_.fps < target_.fps || current_.halved) {
        current_.fps = target_.fps;
        current_.halved = false;
        lastFrameRateChange_ = now;
        return;
    }
    if (!lastReport_) return;
    const double seconds = std::chrono::duration<double>(std::min(now - *lastReport_, kLongestGrowthStep)).count();
    if (seconds > 0) kbps_ = std::min<double>(target_.kbps, kbps_ * std::pow(kGrowthPerSecond, seconds));
}

}  // namespace kavri_host
