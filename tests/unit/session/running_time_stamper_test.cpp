#include <gtest/gtest.h>

#include "session/running_time_stamper.h"

namespace kavri_host {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(RunningTimeStamperTest, NoTimeLiesAheadOfTheClockWhenTheFirstBufferCameLate) {
    RunningTimeStamper stamper;
    // The first picture took 30 ms from capture to here, the next ones 5 ms: each is stamped no
    // later than the moment it arrives, rather than 25 ms ahead of it.
    EXPECT_EQ(stamper.stamp(0, 1000 * kMs + 30 * kMs), 1030 * kMs);
    EXPECT_EQ(stamper.stamp(33 * kMs, 1000 * kMs + 38 * kMs), 1038 * kMs);
    EXPECT_EQ(stamper.stamp(66 * kMs, 1000 * kMs + 71 * kMs), 1071 * kMs);
    // A slower one keeps the capture spacing (stamped before it arrived, which is no wait).
    EXPECT_EQ(stamper.stamp(100 * kMs, 1000 * kMs + 120 * kMs), 1105 * kMs);
}

TEST(RunningTimeStamperTest, TimesOnlyGrowAndNeverGoBelowZero) {
    RunningTimeStamper stamper;
    EXPECT_EQ(stamper.stamp(50 * kMs, 10 * kMs), 10 * kMs);
    // Two buffers taken at the same moment, and one whose timestamp went back.
    EXPECT_EQ(stamper.stamp(50 * kMs, 10 * kMs), 10 * kMs + 1);
    EXPECT_EQ(stamper.stamp(45 * kMs, 11 * kMs), 10 * kMs + 2);
    // Taken before the clock's start.
    RunningTimeStamper early;
    EXPECT_EQ(early.stamp(5 * kMs, 0), 0u);
    EXPECT_EQ(early.stamp(-100 * kMs, 0), 1u);
}

}  // namespace
}  // namespace kavri_host
