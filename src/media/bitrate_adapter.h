#pragma once

#include <chrono>
#include <optional>

namespace kavri_host {

// What one RTCP receiver report says about the link to the viewer.
struct LinkReport {
    // Share of packets lost since the previous report, 0 to 1.
    double lossFraction = 0;
    std::optional<std::chrono::milliseconds> roundTrip;
};

// The bit rate and frame rate to encode at, and whether the picture is halved.
struct LinkBudget {
    int kbps = 0;
    int fps = 0;
    bool halved = false;
    bool operator==(const LinkBudget&) const = default;
};

// Fits the encoder to the link from the viewer's receiver reports: on loss or a growing round trip
// the bit rate comes down towards its floor, only there does the frame rate follow, and only at the
// frame rate's floor is the picture halved, so that the picture keeps moving rather than freezing
// while queues fill; on a clear link the picture size and frame rate come back first (at once), then
// the bit rate climbs (a fifth more per second) back to the quality level's target. While the link
// has lately shown its limit, the climb stops a little above what the encoder actually sends: a
// budget the picture does not use probes nothing, and the first big change would then burst at a
// rate the link has never carried.
class BitrateAdapter {
public:
    // `target` is the quality level's; the floors bound every decrease.
    BitrateAdapter(LinkBudget target, LinkBudget floor);

    // A report that arrived at `now`; the budget from now on. Growth depends on the time between
    // reports, not on how many arrive. `sentKbps`: what the encoder actually put out since the
    // previous report, where the sender measured it.
    LinkBudget onReport(std::chrono::nanoseconds now, const LinkReport& report,
                        std::optional<double> sentKbps = std::nullopt);
    LinkBudget budget() const { return current_; }

private:
    void decrease(std::chrono::nanoseconds now, double kbps);
    void recover(std::chrono::nanoseconds now, std::optional<double> sentKbps);

    LinkBudget target_;
    LinkBudget floor_;
    LinkBudget current_;
    double kbps_;
    std::optional<std::chrono::milliseconds> shortestRoundTrip_;
    double averageLoss_ = 0;
    std::optional<std::chrono::nanoseconds> lastReport_;
    std::optional<std::chrono::nanoseconds> lastLimit_;  // the last report of loss or a queue
    std::optional<double> limitKbps_;                     // the rate the link showed its limit at
    bool limitedBefore_ = false;                          // the previous report showed the limit
    std::chrono::nanoseconds lastFrameRateChange_{0};
};

}  // namespace kavri_host
