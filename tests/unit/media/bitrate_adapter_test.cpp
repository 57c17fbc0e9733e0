#include <gtest/gtest.h>

#include <chrono>

#include "media/bitrate_adapter.h"

namespace kavri_host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr LinkBudget kTarget{2500, 30};
constexpr LinkBudget kFloor{300, 10};

// Sends one report a second after `now` and returns the last budget.
LinkBudget reportEverySecond(BitrateAdapter& adapter, seconds& now, int count, LinkReport report) {
    LinkBudget budget = adapter.budget();
    for (int i = 0; i < count; ++i) budget = adapter.onReport(now += seconds(1), report);
    return budget;
}

TEST(BitrateAdapterTest, HeavyLossLowersTheBitRateToItsFloorBeforeTheFrameRateThenRecovers) {
    BitrateAdapter adapter(kTarget, kFloor);
    seconds now{0};
    const LinkReport lossy{0.3, milliseconds(50)};
    LinkBudget previous = adapter.budget();
    EXPECT_EQ(previous, kTarget);
    // Each lossy report costs bit rate, and the frame rate holds while there is bit rate to give.
    while (previous.kbps > kFloor.kbps) {
        const LinkBudget next = adapter.onReport(now += seconds(1), lossy);
        ASSERT_LT(next.kbps, previous.kbps);
        EXPECT_EQ(next.fps, kTarget.fps);
        previous = next;
    }
    EXPECT_EQ(previous.kbps, kFloor.kbps);
    // Then the frame rate halves, a step at a time, and only at its floor does the picture halve.
    EXPECT_EQ(reportEverySecond(adapter, now, 2, lossy), (LinkBudget{kFloor.kbps, 15, false}));
    EXPECT_EQ(reportEverySecond(adapter, now, 2, lossy), (LinkBudget{kFloor.kbps, kFloor.fps, false}));
    EXPECT_EQ(reportEverySecond(adapter, now, 2, lossy), (LinkBudget{kFloor.kbps, kFloor.fps, true}));
    EXPECT_EQ(reportEverySecond(adapter, now, 10, lossy), (LinkBudget{kFloor.kbps, kFloor.fps, true}));

    // The link clears: picture size and frame rate come back first, then the bit rate, within 15 s
    // in all.
    const LinkReport clear{0, milliseconds(50)};
    const seconds cleared = now;
    LinkBudget budget = adapter.budget();
    while (budget != kTarget && now - cleared < seconds(30)) {
        const LinkBudget next = adapter.onReport(now += seconds(1), clear);
        if (next.kbps > budget.kbps) {
            EXPECT_EQ(budget.fps, kTarget.fps);
            EXPECT_FALSE(budget.halved);
        }
        EXPECT_GE(next.kbps, budget.kbps);
        EXPECT_LE(next.kbps, kTarget.kbps);
        budget = next;
    }
    EXPECT_EQ(budget, kTarget);
    EXPECT_LE(now - cleared, seconds(15));
}

TEST(BitrateAdapterTest, HowEachReportMovesTheBitRate) {
    enum class Move { Lower, Hold, Raise };
    struct Case {
        const char* what;
        LinkReport report;
        Move move;
    };
    const Case cases[] = {
        {"several percent of loss holds", {0.08, milliseconds(60)}, Move::Hold},
        {"a round trip grown by queueing lowers it without loss", {0, milliseconds(400)}, Move::Lower},
        {"a round trip a little longer is still a clear link", {0, milliseconds(150)}, Move::Raise},
        {"loss above a tenth lowers it", {0.12, milliseconds(60)}, Move::Lower},
        {"a report without a round trip is judged by its loss", {0.5, std::nullopt}, Move::Lower},
        {"loss under two percent is a clear link", {0.01, std::nullopt}, Move::Raise},
        {"a lone report of a few percent after clean ones is noise", {0.04, std::nullopt}, Move::Raise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitrateAdapter adapter(kTarget, kFloor);
        // Start below the target, so that a rise would show as well, after a clean report.
        adapter.onReport(seconds(1), {0.5, milliseconds(50)});
        adapter.onReport(seconds(1), {0, std::nullopt});
        const int before = adapter.budget().kbps;
        const int after = adapter.onReport(seconds(2), c.report).kbps;
        switch (c.move) {
            case Move::Lower: EXPECT_LT(after, before); break;
            case Move::Hold: EXPECT_EQ(after, before); break;
            case Move::Raise: EXPECT_GT(after, before); break;
        }
    }
}

TEST(BitrateAdapterTest, GrowthFollowsTimeNotTheNumberOfReports) {
    BitrateAdapter many(kTarget, kFloor);
    BitrateAdapter few(kTarget, kFloor);
    for (BitrateAdapter* adapter : {&many, &few}) adapter->onReport(seconds(1), {0.9, std::nullopt});
    for (int i = 1; i <= 10; ++i) many.onReport(seconds(1) + milliseconds(100 * i), {0, std::nullopt});
    few.onReport(seconds(2), {0, std::nullopt});
    EXPECT_GT(many.budget().kbps, 1250);
    EXPECT_NEAR(many.budget().kbps, few.budget().kbps, 2);
    // Reports that stopped for a minute do not count as a minute of clear link.
    BitrateAdapter gap(kTarget, kFloor);
    gap.onReport(seconds(1), {0.9, std::nullopt});
    const int low = gap.budget().kbps;
    EXPECT_LT(gap.onReport(seconds(61), {0, std::nullopt}).kbps, low * 2);
}

}  // namespace
}  // namespace kavri_host
