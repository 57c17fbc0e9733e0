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
        int times = 1;  // reports of the same, the last a second after the others
    };
    const Case cases[] = {
        {"several percent of loss, second after second, holds", {0.08, milliseconds(60)}, Move::Hold, 3},
        {"a round trip grown by queueing lowers it without loss", {0, milliseconds(400)}, Move::Lower},
        {"a round trip a little longer is still a clear link", {0, milliseconds(60)}, Move::Raise},
        {"a round trip up by a queue starting to form holds", {0, milliseconds(70)}, Move::Hold},
        {"a round trip grown by a short queue lowers it", {0, milliseconds(90)}, Move::Lower},
        {"loss of a few percent, a radio's, does not stop the climb", {0.03, std::nullopt}, Move::Raise},
        {"loss above a tenth lowers it", {0.12, milliseconds(60)}, Move::Lower},
        {"a report without a round trip is judged by its loss", {0.5, std::nullopt}, Move::Lower},
        {"loss under two percent is a clear link", {0.01, std::nullopt}, Move::Raise},
        {"a lone report of several percent after clean ones is noise", {0.08, std::nullopt}, Move::Raise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitrateAdapter adapter(kTarget, kFloor);
        // Start below the target, so that a rise would show as well, after a clean report.
        adapter.onReport(seconds(1), {0.5, milliseconds(50)});
        adapter.onReport(seconds(1), {0, std::nullopt});
        for (int i = 1; i < c.times; ++i) adapter.onReport(seconds(1), c.report);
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

TEST(BitrateAdapterTest, SoonAfterTheLinkShowedItsLimitGrowthStopsAMarginOverWhatWentOut) {
    BitrateAdapter adapter(kTarget, kFloor);
    seconds now{0};
    reportEverySecond(adapter, now, 3, {0.9, milliseconds(50)});
    const seconds limited = now;
    ASSERT_LT(adapter.budget().kbps, 600);
    // The encoder sends only 500 kbit/s of its budget: the budget stops a quarter above that, and
    // that ceiling does not pull it down either.
    const LinkReport clear{0, milliseconds(50)};
    for (int i = 0; i < 4; ++i) adapter.onReport(now += seconds(1), clear, 500.0);
    EXPECT_EQ(adapter.budget().kbps, 625);
    EXPECT_EQ(adapter.onReport(now += seconds(1), clear, 100.0).kbps, 625);
    // Once the link has shown no limit for a while, a picture sending under its budget no longer
    // holds it back: it reaches the target within 15 s of the last limit.
    while (adapter.budget() != kTarget && now - limited < seconds(30)) adapter.onReport(now += seconds(1), clear, 500.0);
    EXPECT_EQ(adapter.budget(), kTarget);
    EXPECT_LE(now - limited, seconds(15));
    // A queue seen again: the budget comes down below what went out, not just below itself, and
    // the ceiling is back.
    const int afterQueue = adapter.onReport(now += seconds(1), {0, milliseconds(250)}, 500.0).kbps;
    EXPECT_LT(afterQueue, 500);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(adapter.onReport(now += seconds(1), clear, 200.0).kbps, afterQueue);
    // An encoder that fills its budget is never held back: it climbs as fast as without the
    // measure, to the target.
    BitrateAdapter measured(kTarget, kFloor);
    BitrateAdapter unmeasured(kTarget, kFloor);
    seconds at{0};
    for (BitrateAdapter* a : {&measured, &unmeasured}) a->onReport(at, {0.9, std::nullopt});
    while (at < seconds(20)) {
        at += seconds(1);
        const double sending = measured.budget().kbps;
        measured.onReport(at, {0, std::nullopt}, sending);
        unmeasured.onReport(at, {0, std::nullopt});
        ASSERT_EQ(measured.budget(), unmeasured.budget()) << "after " << at.count() << " s";
    }
    EXPECT_EQ(measured.budget(), kTarget);
}

TEST(BitrateAdapterTest, NearTheRateWhereAQueueFirstFormedTheClimbSlowsUntilWellPastIt) {
    BitrateAdapter adapter(kTarget, kFloor);
    seconds now{1};
    adapter.onReport(now, {0, milliseconds(50)});
    // A long queue while 1000 kbit/s went out cuts deeper than a short one would, and the next
    // report of the same spell (the queue draining) does not move where the limit lies.
    BitrateAdapter shortQueue(kTarget, kFloor);
    shortQueue.onReport(now, {0, milliseconds(50)});
    EXPECT_LT(adapter.onReport(now += seconds(1), {0, milliseconds(300)}, 1000.0).kbps,
              shortQueue.onReport(now, {0, milliseconds(90)}, 1000.0).kbps);
    adapter.onReport(now += seconds(1), {0, milliseconds(250)}, 900.0);
    const seconds limited = now;
    ASSERT_LT(adapter.budget().kbps, 600);
    // The encoder fills its budget; each second's climb is gentle only between 900 and 1200.
    int previous = adapter.budget().kbps;
    while (adapter.budget() != kTarget && now - limited < seconds(30)) {
        const int next = adapter.onReport(now += seconds(1), {0, milliseconds(50)}, previous).kbps;
        SCOPED_TRACE(std::to_string(previous) + " -> " + std::to_string(next));
        if (previous >= 900 && previous <= 1200) {
            EXPECT_LE(next, previous * 1.11);
        } else if (previous < 850 || (previous > 1300 && next < kTarget.kbps)) {
            EXPECT_GE(next, previous * 1.19);
        }
        previous = next;
    }
    EXPECT_EQ(adapter.budget(), kTarget);
    EXPECT_LE(now - limited, seconds(15));
}

}  // namespace
}  // namespace kavri_host
