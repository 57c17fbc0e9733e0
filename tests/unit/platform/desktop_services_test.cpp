/*
 * Exercises the keep-awake, notification and session-end services against a mock session bus and a
 * mock login manager. Each test drives one service, then reads back what reached the mocks: the
 * calls logged on a session bus object, or the login manager's own inhibitor list. The screen
 * saver and notification objects are absent until a test adds them, which is how the failure paths
 * are reached first.
 */
#include "platform/keep_awake.h"
#include "platform/notifier.h"
#include "platform/session_end.h"

#include "support/logind_mock.h"
#include "support/session_bus_mock.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";

// The login manager's current inhibitors, as "what/who/mode" words.
std::string inhibitors() {
    const auto reply = platform::dbus::call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, "(a(ssssuu))");
    std::string text;
    // A failed call must not look like an empty list, since an empty result is what proves that a
    // hold was released.
    if (!reply) return "error";
    GVariantIter* iter = nullptr;
    g_variant_get(reply.value.get(), "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The & formats borrow the strings from the reply, so they are copied into text while reply is
    // still alive and are not freed here.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
        text += std::string(what) + "/" + who + "/" + mode + " ";
    g_variant_iter_free(iter);
    return text;
}

class DesktopServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready());
        ASSERT_TRUE(logind.ready());
    }
    // Inhibit answers with the cookie 41, so a later UnInhibit(41) in the call log shows that the
    // cookie was kept and handed back.
    bool addScreenSaver() {
        return session.addObject(kSaver, kSaverPath, kSaver) &&
               session.method(kSaver, kSaverPath, kSaver, "Inhibit", "ss", "u", "ret = 41") &&
               session.method(kSaver, kSaverPath, kSaver, "UnInhibit", "u", "", "");
    }

    testing::SessionBusMock session;
    testing::LogindMock logind;
};

TEST_F(DesktopServicesTest, KeepAwakeHoldsExactlyWhatIsAsked) {
    ASSERT_TRUE(addScreenSaver());
    auto awake = platform::makeKeepAwake();
    EXPECT_EQ(awake->set(true, false), "");
    EXPECT_EQ(inhibitors(), "sleep:idle/Kavri Host/block ");
    // The first flag alone takes only the login manager's hold; the screen saver is first called
    // once the second flag is set.
    EXPECT_EQ(session.calls(kSaver, kSaverPath), "");
    EXPECT_EQ(awake->set(true, true), "");
    EXPECT_EQ(session.calls(kSaver, kSaverPath), "Inhibit('Kavri Host') ");
    EXPECT_EQ(awake->set(true, true), "");  // held already: nothing more is asked
    EXPECT_EQ(inhibitors(), "sleep:idle/Kavri Host/block ");
    EXPECT_EQ(awake->set(false, false), "");
    EXPECT_EQ(session.calls(kSaver, kSaverPath), "Inhibit('Kavri Host') UnInhibit(41) ");
    // The login manager drops the hold when the descriptor closes.
    EXPECT_TRUE(testing::eventually([] { return inhibitors().empty(); }));
}

TEST_F(DesktopServicesTest, KeepAwakeSaysWhatItCouldNotHold) {
    auto awake = platform::makeKeepAwake();
    const std::string failed = awake->set(true, true);
    // One hold failing does not spoil the other: the message names the screen saver, which has no
    // object on the bus yet, and leaves out the login manager.
    EXPECT_NE(failed.find("the screen saver"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("login manager"), std::string::npos) << failed;
    // Asked again, it tries again.
    ASSERT_TRUE(addScreenSaver());
    EXPECT_EQ(awake->set(true, true), "");
}

TEST_F(DesktopServicesTest, NotificationsReplaceTheLastOne) {
    auto notifier = platform::makeNotifier();
    EXPECT_FALSE(notifier->show("Kavri Host", "nobody listens"));
    ASSERT_TRUE(session.addNotifications());
    EXPECT_TRUE(notifier->show("Kavri Host", "Pixel can now see this PC."));
    EXPECT_TRUE(notifier->show("Kavri Host", "Sharing stopped."));
    // A phone name that is not UTF-8 still makes a message.
    EXPECT_TRUE(notifier->show("Kavri Host", "Pi\xff\xfe can now see this PC."));
    // Three entries for four show() calls: the first found no service and returned false, so it
    // left nothing in the log.
    const std::string calls = session.calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    EXPECT_EQ(calls, "Notify('Kavri Host') Notify('Kavri Host') Notify('Kavri Host') ");
}

TEST_F(DesktopServicesTest, ShutdownIsReportedOnTheMainContextOnlyWhenItStarts) {
    int endings = 0;
    std::string error;
    auto watcher = platform::watchSessionEnd([&] { ++endings; }, error);
    ASSERT_NE(watcher, nullptr) << error;
    // Has the mock send PrepareForShutdown with one boolean; the (sss@av) form carries the
    // signal's arguments as an array of variants.
    const auto emit = [&](bool starting) {
        GVariant* arguments[] = {g_variant_new_variant(g_variant_new_boolean(starting))};
        return logind.mock("EmitSignal",
                           g_variant_new("(sss@av)", "org.freedesktop.login1.Manager", "PrepareForShutdown", "b",
                                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 1)));
    };
    ASSERT_TRUE(emit(false));
    ASSERT_TRUE(emit(true));
    ASSERT_TRUE(testing::eventually([&] {
        // The callback is dispatched from this iteration, on the test's own thread, so endings can
        // be a plain int. FALSE keeps a turn without events from blocking the wait.
        g_main_context_iteration(nullptr, FALSE);
        return endings > 0;
    }));
    // Both signals were sent, false before true, so a count of 1 means the false one was ignored.
    EXPECT_EQ(endings, 1);
}

}  // namespace
}  // namespace kavri_host
