#include <gtest/gtest.h>

#include <chrono>

#include "session/link_meter.h"

namespace kavri_host {
namespace {

using std::chrono::milliseconds;

// The DLSR field for a delay.
uint32_t dlsr(milliseconds delay) { return static_cast<uint32_t>(delay.count() * 65536 / 1000); }

TEST(LinkMeterTest, LossGoesByTheWholeSecondsPacketsNotByEachBlock) {
    LinkMeter meter;
    ReportBlock block{0, 1000, 0, 0};
    milliseconds now{0};
    EXPECT_FALSE(meter.onBlock(now, block));
    // Five blocks a second of ten packets each, one lost in one of them: no block alone is a report,
    // and the second's report says 2 %, not the 10 % of that block.
    for (int i = 1; i < 5; ++i) {
        block.highestSequence += 10;
        if (i == 2) ++block.cumulativeLost;
        EXPECT_FALSE(meter.onBlock(now += milliseconds(200), block)) << i;
    }
    block.highestSequence += 10;
    const auto report = meter.onBlock(now += milliseconds(200), block);
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(report->lossFraction, 0.02);
    EXPECT_EQ(report->rttMs, -1);
    // Packets repaired after being counted lost bring the count down: no loss, not a negative one.
    block.highestSequence += 50;
    block.cumulativeLost -= 1;
    const auto repaired = meter.onBlock(now += milliseconds(1000), block);
    ASSERT_TRUE(repaired);
    EXPECT_DOUBLE_EQ(repaired->lossFraction, 0.0);
    // Nothing received in a whole second is no loss figure either.
    const auto silent = meter.onBlock(now += milliseconds(1000), block);
    ASSERT_TRUE(silent);
    EXPECT_DOUBLE_EQ(silent->lossFraction, 0.0);
}

TEST(LinkMeterTest, RoundTripComesFromTheSenderReportEachBlockAnswers) {
    LinkMeter meter;
    const uint64_t firstNtp = 0x0000'1234'5678'0000ULL;
    const uint64_t secondNtp = 0x0000'1235'0000'0000ULL;
    meter.noteSenderReport(firstNtp, milliseconds(1000));
    meter.noteSenderReport(secondNtp, milliseconds(1200));
    const auto middle = [](uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); };
    meter.onBlock(milliseconds(1100), {0, 10, middle(firstNtp), dlsr(milliseconds(40))});  // 60 ms
    // The worst of the second is reported: a queue that filled and drained within it still shows.
    meter.onBlock(milliseconds(1500), {0, 20, middle(secondNtp), dlsr(milliseconds(100))});  // 200 ms
    meter.onBlock(milliseconds(1800), {0, 30, 0, 0});                       // no sender report yet
    meter.onBlock(milliseconds(1900), {0, 40, 0xdead'beef, dlsr(milliseconds(5))});  // not one of ours
    auto report = meter.onBlock(milliseconds(2100), {0, 50, middle(secondNtp), dlsr(milliseconds(850))});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rttMs, 200);
    // A new second starts afresh; a viewer holding a report longer than it had it cannot make a
    // negative round trip.
    report = meter.onBlock(milliseconds(3200), {0, 60, middle(secondNtp), dlsr(milliseconds(5000))});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rttMs, 0);
}

}  // namespace
}  // namespace kavri_host
