/*
 * Checks when battery and screen reports go out by moving a hand-set clock and comparing the JSON
 * messages a tick sends. The reports object reads the battery through a lambda and the screen
 * through a fake, so a test changes those fields, advances `now` and looks at what tick() returns.
 * The sending callback's result tells the object whether the channel took a message.
 */
#include "host/pc_reports.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeScreen : public platform::ScreenStateReader {
public:
    platform::ScreenState state = platform::ScreenState::Ok;
    int reads = 0;
    platform::ScreenState read() override {
        ++reads;
        return state;
    }
};

class PcReportsTest : public ::testing::Test {
protected:
    // Ticks at `now`; the messages the channel took (all of them unless `refuse`).
    std::vector<json> tick() {
        std::vector<json> sent;
        reports.tick(now, [&](const json& message) {
            // A refused message is left out of `sent`, so a refusal looks like an empty tick to
            // the test.
            if (refuse) return false;
            sent.push_back(message);
            return true;
        });
        return sent;
    }
    std::vector<json> advance(PcReports::Clock::duration by) {
        now += by;
        return tick();
    }

    testing::LogCapture log;
    std::optional<platform::BatteryState> battery = platform::BatteryState{57, false};
    FakeScreen screen;
    bool refuse = false;
    // Keeps a pointer to `screen` and reads `battery` through `this`, so both are declared above
    // it and outlive it.
    PcReports reports{[this] { return battery; }, &screen};
    PcReports::Clock::time_point now{};
};

json batteryReport(int percent, bool charging) { return {{"t", "battery"}, {"percent", percent}, {"charging", charging}}; }
json screenReport(const char* state) { return {{"t", "screen"}, {"state", state}}; }

TEST_F(PcReportsTest, TheBatteryIsReportedAtMostEveryThirtySecondsWhenItChanges) {
    EXPECT_EQ(tick(), (std::vector<json>{batteryReport(57, false), screenReport("ok")}));
    battery = platform::BatteryState{56, true};
    // The first report went at 0 s, so the change waits at 29 s and goes at 30 s.
    EXPECT_TRUE(advance(29s).empty());
    EXPECT_EQ(advance(1s), (std::vector<json>{batteryReport(56, true)}));
    EXPECT_TRUE(advance(30s).empty()) << "unchanged";
    // A new peer hears it at once, changed or not.
    reports.newPeer();
    EXPECT_EQ(advance(1s), (std::vector<json>{batteryReport(56, true), screenReport("ok")}));
}

TEST_F(PcReportsTest, AReportTheChannelRefusedIsTriedAgainASecondLater) {
    refuse = true;
    EXPECT_TRUE(tick().empty());
    refuse = false;
    EXPECT_TRUE(advance(500ms).empty());
    EXPECT_EQ(advance(500ms), (std::vector<json>{batteryReport(57, false), screenReport("ok")}));
    EXPECT_TRUE(advance(1s).empty());
}

TEST_F(PcReportsTest, APcWithoutBatteryNeverReportsOne) {
    battery.reset();
    // Ticks at 31, 62, 93, 124 and 155 s, with a new peer before the third; screen messages may
    // still come.
    for (int i = 0; i < 5; ++i) {
        if (i == 2) reports.newPeer();
        for (const auto& message : advance(31s)) EXPECT_NE(message["t"], "battery");
    }
}

TEST_F(PcReportsTest, TheScreenStateIsReportedAndLoggedWhenItChanges) {
    tick();
    screen.state = platform::ScreenState::Locked;
    EXPECT_TRUE(advance(500ms).empty()) << "read at most every second";
    EXPECT_EQ(advance(500ms), (std::vector<json>{screenReport("locked")}));
    EXPECT_TRUE(log.hasLineEndingWith("screen: locked"));
    // The same state read again a second later sends nothing.
    EXPECT_TRUE(advance(1s).empty());
    screen.state = platform::ScreenState::Disconnected;
    EXPECT_EQ(advance(1s), (std::vector<json>{screenReport("disconnected")}));
    screen.state = platform::ScreenState::Ok;
    EXPECT_EQ(advance(1s), (std::vector<json>{screenReport("ok")}));
    EXPECT_TRUE(log.hasLineEndingWith("screen: ok"));
}

}  // namespace
}  // namespace kavri_host
