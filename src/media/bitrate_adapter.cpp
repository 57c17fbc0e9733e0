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
constexpr double kClearLoss = 0.04;
// A report covers a second of packets, a few dozen at a low rate, where one lost packet reads as
// several percent: whether the link is clear goes by an average that rises slowly with loss and
// falls at once with a clean report.
constexpr double kLossSmoothing = 0.3;
// A round trip this much above the shortest one seen means packets wait in a queue somewhere. A
// small router queue holds a few hundred milliseconds and drops only when full: backing off when it
// is a fraction full keeps the picture's delay low, which waiting for loss does not.
constexpr milliseconds kQueueingDelay{30};
constexpr double kDelayBackOff = 0.85;
// A round trip this much up means a queue is starting to form: the rate holds rather than climbs.
constexpr milliseconds kHoldDelay{12};
// A queue this long has been filling for a while, faster than a gentle back-off would empty it.
constexpr milliseconds kLongQueue{150};
constexpr double kLongQueueBackOff = 0.7;
constexpr double kGrowthPerSecond = 1.2;
// Longer gaps between reports do not count for more growth: the link was not probed meanwhile.
constexpr nanoseconds kLongestGrowthStep = std::chrono::seconds(2);
constexpr nanoseconds kFrameRateStep = std::chrono::seconds(2);
// How far the budget may run ahead of the rate that went out: enough that an encoder filling its
// budget is not held back at a report a second (the growth is less), little enough that a picture
// sending under its budget does not leave room for a burst well above what the link has carried.
constexpr double kSendMargin = 1.25;
// The ceiling holds only this long after the link last showed its limit (loss or a queue). A
// picture that sends under its budget never tests the link above what it sends, so without this
// the budget of a mostly still screen could not climb back once the limit has gone.
constexpr nanoseconds kLimitMemory = std::chrono::seconds(6);
// Near the rate at which the link last showed its limit the climb slows down, so that finding the
// limit again fills the link's queue a little rather than overflowing it; well past that rate
// without trouble, the limit has gone and is forgotten.
constexpr double kNearLimit = 0.9;
constexpr double kPastLimit = 1.2;
constexpr double kGrowthNearLimit = 1.1;
}  // namespace

BitrateAdapter::BitrateAdapter(LinkBudget target, LinkBudget floor)
    : target_(target),
      floor_{std::min(floor.kbps, target.kbps), std::min(floor.fps, target.fps)},
      current_(target),
      kbps_(target.kbps) {}

LinkBudget BitrateAdapter::onReport(nanoseconds now, const LinkReport& report, std::optional<double> sentKbps) {
    const double loss = std::clamp(report.lossFraction, 0.0, 1.0);
    averageLoss_ = loss <= averageLoss_ ? loss : averageLoss_ + kLossSmoothing * (loss - averageLoss_);
    milliseconds queue{0};
    if (report.roundTrip) {
        if (!shortestRoundTrip_ || *report.roundTrip < *shortestRoundTrip_) shortestRoundTrip_ = report.roundTrip;
        queue = *report.roundTrip - *shortestRoundTrip_;
    }
    const bool queueing = queue > kQueueingDelay;
    const bool limited = loss > kOverrunLoss || queueing;
    if (limited) {
        // A queue means more went out than the link carries: the rate to come down from is what
        // went out, when that was less than the budget. Loss alone may be the radio's.
        const double reached = queueing && sentKbps ? std::min(kbps_, *sentKbps) : kbps_;
        // The first report of a spell tells where the link's limit lies; the rest of the spell only
        // shows the queue draining.
        if (!limitedBefore_) limitKbps_ = reached;
        lastLimit_ = now;
        const double delayFactor = queue > kLongQueue ? kLongQueueBackOff : queueing ? kDelayBackOff : 1.0;
        decrease(now, reached * std::min(loss > kOverrunLoss ? 1 - loss / 2 : 1.0, delayFactor));
    } else if (averageLoss_ < kClearLoss && queue <= kHoldDelay) {
        recover(now, sentKbps);
    }
    limitedBefore_ = limited;
    lastReport_ = now;
    current_.kbps = static_cast<int>(std::lround(kbps_));
    return current_;
}

void BitrateAdapter::decrease(nanoseconds now, double kbps) {
    if (kbps_ > floor_.kbps) {
        kbps_ = std::max<double>(floor_.kbps, std::min(kbps_, kbps));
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

void BitrateAdapter::recover(nanoseconds now, std::optional<double> sentKbps) {
    if (current_.fps < target_.fps || current_.halved) {
        current_.fps = target_.fps;
        current_.halved = false;
        lastFrameRateChange_ = now;
        return;
    }
    if (!lastReport_) return;
    const double seconds = std::chrono::duration<double>(std::min(now - *lastReport_, kLongestGrowthStep)).count();
    if (seconds <= 0) return;
    double growth = kGrowthPerSecond;
    if (limitKbps_ && kbps_ > *limitKbps_ * kPastLimit) {
        limitKbps_.reset();
    } else if (limitKbps_ && kbps_ >= *limitKbps_ * kNearLimit) {
        growth = kGrowthNearLimit;
    }
    double ceiling = target_.kbps;
    if (sentKbps && lastLimit_ && now - *lastLimit_ < kLimitMemory)
        ceiling = std::min(ceiling, std::max<double>(floor_.kbps, *sentKbps * kSendMargin));
    // The ceiling stops growth; it never lowers the budget, which loss and delay alone do.
    kbps_ = std::max(kbps_, std::min(ceiling, kbps_ * std::pow(growth, seconds)));
}

}  // namespace kavri_host
