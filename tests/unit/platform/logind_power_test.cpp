/*
 * Tests the power actions and the screen state reader against a mock login manager. perform()
 * returns an empty string on success and the error text otherwise; the tests compare that with the
 * calls the mock recorded. Locking needs more than an accepted call, so its test also plays the
 * session's part by setting the locked state.
 */
#include "platform/pc_actions.h"
#include "platform/screen_state.h"

#include "support/logind_mock.h"

#include <gtest/gtest.h>

#include <future>

namespace kavri_host {
namespace {

class LogindPowerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(logind.ready()); }

    testing::LogindMock logind;
    // Members are built in order, so the mock exists before the power control is made.
    std::unique_ptr<platform::PowerControl> power = platform::makeLogindPowerControl();
};

TEST_F(LogindPowerTest, PowerActionsReachLogindWithoutAPrompt) {
    EXPECT_EQ(power->perform("sleep"), "");
    EXPECT_EQ(power->perform("restart"), "");
    EXPECT_EQ(power->perform("shutdown"), "");
    const std::string calls = logind.calls();
    EXPECT_TRUE(calls.ends_with(" Suspend Reboot PowerOff ")) << calls;
}

TEST_F(LogindPowerTest, ARefusalIsAFailureWithItsError) {
    // Replaces the mock's PowerOff with one that raises, so the D-Bus error name has to come
    // through in the returned text.
    ASSERT_TRUE(logind.mock("AddMethod", g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "PowerOff", "b", "",
                                                        "raise dbus.exceptions.DBusException('Not allowed', "
                                                        "name='org.freedesktop.DBus.Error.AccessDenied')")));
    const std::string error = power->perform("shutdown");
    EXPECT_NE(error.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << error;
}

TEST_F(LogindPowerTest, LockCountsOnlyOnceTheSessionSaysLocked) {
    // The mock accepts Lock but leaves the session unlocked, so the call gives up with this
    // message.
    EXPECT_EQ(power->perform("lock"), "the session did not report itself locked");
    EXPECT_NE(logind.calls(testing::LogindMock::kSessionPath).find("Lock"), std::string::npos);

    // perform("lock") waits for the session's report, so it runs on another thread while this one
    // supplies it.
    auto locking = std::async(std::launch::async, [&] { return power->perform("lock"); });
    ASSERT_TRUE(testing::eventually([&] {
        const std::string calls = logind.calls(testing::LogindMock::kSessionPath);
        // With one entry find and rfind give the same position; in "Lock Lock " they give 0 and 5.
        return calls.find("Lock ") != calls.rfind("Lock ");  // the second Lock call arrived
    }));
    logind.setLocked(true);
    EXPECT_EQ(locking.get(), "");
}

TEST_F(LogindPowerTest, TheScreenStateFollowsTheSessionsActiveAndLockedHint) {
    auto screen = platform::makeLogindScreenStateReader();
    EXPECT_EQ(screen->read(), platform::ScreenState::Ok);
    logind.setLocked(true);
    EXPECT_EQ(screen->read(), platform::ScreenState::Locked);
    ASSERT_TRUE(logind.mock("UpdateProperties",
                            g_variant_new_parsed("('org.freedesktop.login1.Session', {'Active': <false>})"),
                            testing::LogindMock::kSessionPath));
    // The session is still marked locked here, so being inactive takes precedence over the lock.
    EXPECT_EQ(screen->read(), platform::ScreenState::Disconnected);
}

TEST(LogindScreenStateTest, WithoutLogindTheScreenCountsAsUsable) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The bus address names a socket that does not exist, so the reader has nothing to ask and
    // falls back to Ok.
    EXPECT_EQ(platform::makeLogindScreenStateReader()->read(), platform::ScreenState::Ok);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace kavri_host
