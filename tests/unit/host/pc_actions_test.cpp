/*
 * Drives the phone's JSON requests for power, links, volume and windows through PcActions and
 * checks the replies, with fakes standing in for the system. A request goes in by its "t" field;
 * the reply carries "ok" or an "error" text, while the fakes record what would have reached the
 * machine. Both sides matter: a refused request must also leave its fake untouched. Power actions
 * complete apart from their reply, so those tests wait on the fake or poll the log instead of
 * checking at once.
 */
#include "host/pc_actions.h"

#include "fakes/fake_desktop.h"
#include "fakes/fake_pc_actions.h"
#include "fakes/fake_screen_grabber.h"
#include "media/share_sources.h"
#include "support/child_process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavri_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Member order matters here: PcActions holds plain pointers to the timer and fakes, so it is
// declared last and destroyed first. The nullptr fills the slot for share sources, which only the
// close-window test needs, and that test builds its own PcActions.
class PcActionsTest : public ::testing::Test {
protected:
    // Dispatches on the message's own "t", so each message passed in must hold it as a string.
    json ask(const json& message) { return actions.handle(message["t"].get<std::string>(), message); }

    testing::LogCapture log;
    std::shared_ptr<fakes::FakePowerControl> power = std::make_shared<fakes::FakePowerControl>();
    PowerTimer timer{power, 50ms};
    fakes::FakeLinkOpener links;
    fakes::FakeWindowCloser closer;
    fakes::FakeSpeakerVolume speaker;
    PcActions actions{{&timer, &links, &closer, &speaker, nullptr}};
};

TEST_F(PcActionsTest, ATimedRestartIsPendingUntilCancelledOnce) {
    const json set = ask({{"t", "power"}, {"action", "restart"}, {"inSeconds", 600}});
    EXPECT_EQ(set["ok"], true);
    EXPECT_EQ(set["action"], "restart");
    EXPECT_EQ(set["pending"], "restart");
    // The reply gives the time remaining, not the delay requested, so a slow run may already have
    // lost a second or two of the 600.
    EXPECT_GE(set["inSeconds"].get<int>(), 598);
    EXPECT_LE(set["inSeconds"].get<int>(), 600);
    EXPECT_TRUE(log.hasLineEndingWith("power: restart asked by the phone, in 600 s"));

    const json status = ask({{"t", "power"}, {"action", "status"}});
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["pending"], "restart");
    EXPECT_GT(status["inSeconds"].get<int>(), 590);

    const json cancel = ask({{"t", "power"}, {"action", "cancel"}});
    EXPECT_EQ(cancel["ok"], true);
    EXPECT_EQ(cancel["pending"], "");
    EXPECT_EQ(cancel["inSeconds"], 0);
    EXPECT_TRUE(log.hasLineEndingWith("power: timed restart cancelled"));
    // The first cancel cleared the timer, so repeating it is an error and not a silent success.
    const json again = ask({{"t", "power"}, {"action", "cancel"}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], "No timer was set.");
}

TEST_F(PcActionsTest, PowerRequestsOutOfRangeOrUnknownAreRefused) {
    // A day is 86400 seconds, so 90000 is too long. A numeric or absent action gets the same
    // answer as an unknown word. The empty "pending" checked for each case shows that a refusal
    // arms nothing.
    const struct {
        json message;
        const char* error;
    } cases[] = {
        {{{"t", "power"}, {"action", "shutdown"}, {"inSeconds", 90000}}, "A timer runs for up to 24 hours."},
        {{{"t", "power"}, {"action", "shutdown"}, {"inSeconds", -1}}, "A timer runs for up to 24 hours."},
        {{{"t", "power"}, {"action", "hibernate"}}, "Unknown action."},
        {{{"t", "power"}, {"action", 7}}, "Unknown action."},
        {{{"t", "power"}}, "Unknown action."},
        {{{"t", "power"}, {"action", "cancel"}}, "No timer was set."},
    };
    for (const auto& c : cases) {
        const json reply = ask(c.message);
        EXPECT_EQ(reply["ok"], false) << c.message;
        EXPECT_EQ(reply["error"], c.error) << c.message;
        EXPECT_EQ(reply["pending"], "") << c.message;
    }
    EXPECT_TRUE(power->performed().empty());
}

TEST_F(PcActionsTest, ALockReplacesAPendingShutdownAndRunsAtOnce) {
    ask({{"t", "power"}, {"action", "shutdown"}, {"inSeconds", 1}});
    const json lock = ask({{"t", "power"}, {"action", "lock"}, {"inSeconds", "soon"}});  // wrong type: no delay
    EXPECT_EQ(lock["ok"], true);
    EXPECT_EQ(lock["pending"], "") << "an action without delay is never pending";
    // The lock's reply can arrive before the lock is carried out. The 10 s is an upper limit for
    // slow machines, not a fixed delay.
    ASSERT_TRUE(power->waitFor(1, 10s));
    EXPECT_TRUE(testing::eventually([&] { return log.hasLineEndingWith("power: lock"); }));
    // Past the shutdown's own deadline: its thread saw the newer generation and did nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(power->performed(), std::vector<std::string>{"lock"});
    EXPECT_EQ(ask({{"t", "power"}, {"action", "cancel"}})["error"], "No timer was set.");
}

TEST(PowerTimerTest, AFailureIsLoggedAndATimerOutlivesItsOwner) {
    testing::LogCapture log;
    auto power = std::make_shared<fakes::FakePowerControl>();
    // Makes the fake fail with a D-Bus error name, which must appear unchanged in the log line.
    power->failure = "org.freedesktop.DBus.Error.AccessDenied";
    {
        PowerTimer timer(power, 20ms);
        bool ok = false;
        std::string error;
        timer.handle("sleep", 0, ok, error);
        // Here ok means the request was accepted. The action fails later, when no reply is left to
        // carry the error, so the log is where it shows.
        EXPECT_TRUE(ok);
    }
    ASSERT_TRUE(power->waitFor(1, 10s));
    EXPECT_TRUE(testing::eventually(
        [&] { return log.hasLineEndingWith("power: sleep failed (error org.freedesktop.DBus.Error.AccessDenied)"); }));
}

TEST_F(PcActionsTest, OnlyPlainWebLinksAreHandedOverAndNoneIsLogged) {
    const std::string good = "https://example.org/a?b=c&d=%20";
    EXPECT_EQ(ask({{"t", "open-url"}, {"url", good}})["ok"], true);
    EXPECT_EQ(links.opened, std::vector<std::string>{good});
    EXPECT_TRUE(log.hasLineEndingWith("open link from the phone"));
    // The address itself must stay out of the log, which notes only that a link was opened.
    EXPECT_EQ(log.text().find("example.org"), std::string::npos);

    for (const std::string& bad : std::vector<std::string>{"javascript:alert(1)", "file:///etc/passwd", "ftp://x.org/", "HTTPS://x.org/",
                                  "http://x.org/a b", "http://x.org/\"", "http://x.org/\x01", "http://x.org/\x7f", "",
                                  "https://x.org/" + std::string(2040, 'a')}) {
        const json reply = ask({{"t", "open-url"}, {"url", bad}});
        EXPECT_EQ(reply["error"], "Only web links (http or https) open on the PC.") << bad;
    }
    EXPECT_EQ(ask({{"t", "open-url"}, {"url", 5}})["ok"], false);
    // Still just the good link: none of the refused ones reached the opener.
    EXPECT_EQ(links.opened.size(), 1u);
    EXPECT_TRUE(PcActions::isWebLink("http://x.org/" + std::string(2048 - 13, 'a')));

    // A nonzero result from the opener counts as failure, and its number is passed on in the
    // reply.
    links.result = 3;
    const json failed = ask({{"t", "open-url"}, {"url", good}});
    EXPECT_EQ(failed["error"], "The PC could not open it (error 3).");
    EXPECT_TRUE(log.hasLineEndingWith("open link from the phone failed"));
}

TEST_F(PcActionsTest, VolumeStepsClampUnmuteAndReportTheLevel) {
    // Steps are percentage points: 0.95 with step 10 would be 1.05 and is held at 100. Raising the
    // volume unmutes, so a muted 0.50 with step 5 gives 55 unmuted, but an explicit "mute" in the
    // same message wins. Lowering leaves the mute as it was. "mute" may also be 0 or 1, and a step
    // that is not a number changes nothing.
    const struct {
        double level;
        bool muted;
        json message;
        int replyLevel;
        bool replyMuted;
    } cases[] = {
        {0.95, false, {{"step", 10}}, 100, false},
        {0.50, false, {{"step", 0}, {"mute", 1}}, 50, true},
        {0.50, true, {{"step", 5}}, 55, false},
        {0.50, false, {{"step", 5}, {"mute", true}}, 55, true},
        {0.05, true, {{"step", -20}}, 0, true},
        {0.40, true, {{"mute", false}}, 40, false},
        {1.50, false, {{"step", "up"}}, 100, false},  // louder than full: reported as 100
        {0.30, false, {{"step", -10}, {"mute", 0}}, 20, false},
    };
    for (const auto& c : cases) {
        speaker.state = {c.level, c.muted};
        json message = c.message;
        message["t"] = "volume";
        const json reply = ask(message);
        EXPECT_EQ(reply["ok"], true) << message;
        EXPECT_EQ(reply["level"], c.replyLevel) << message;
        EXPECT_EQ(reply["muted"], c.replyMuted) << message;
    }
    speaker.present = false;
    // Compares the whole object, so the error reply must still carry "level" and "muted", with no
    // extra fields.
    EXPECT_EQ(ask({{"t", "volume"}, {"step", 5}}),
              (json{{"t", "volume"}, {"ok", false}, {"error", "This PC has no speaker to set."}, {"level", 0}, {"muted", false}}));
}

TEST_F(PcActionsTest, CloseWindowTakesIdsFromTheLatestListing) {
    auto owned = std::make_unique<fakes::FakeDesktop>();
    // Ownership moves into ShareSources below; this pointer is kept so the test can change the
    // window list later.
    auto* desktop = owned.get();
    platform::Monitor monitor;
    monitor.name = "HDMI-1";
    monitor.rect = {0, 0, 640, 360};
    monitor.primary = true;
    desktop->monitorList = {monitor};
    platform::WindowInfo editor;
    editor.handle = 11;
    editor.title = "Editor";
    editor.executable = "gedit";
    desktop->windowList = {editor};
    auto grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
    ShareSources sources([](const uint8_t*, int, int, int) {}, grabbers, std::move(owned), 0, {});
    PcActions withSources{{&timer, &links, &closer, &speaker, &sources}};
    const auto close = [&](const char* id) { return withSources.handle("close-window", {{"t", "close-window"}, {"id", id}}); };

    EXPECT_EQ(close("11")["error"], "That window is gone.") << "not listed yet";
    std::atomic<int> listed{0};
    sources.listForViewer([&](const json&) {
        ++listed;
        return true;
    });
    // Window ids are accepted only once a listing has been made, so the test waits for the first
    // one before closing anything.
    ASSERT_TRUE(testing::eventually([&] { return listed > 0; }));
    EXPECT_EQ(close("11")["ok"], true);
    EXPECT_EQ(closer.closed, std::vector<platform::WindowHandle>{11});
    EXPECT_EQ(close("screen")["error"], "That window is gone.") << "a monitor is no window";

    // kGone gets the same text as an unlisted id, while other failures report their number.
    closer.result = platform::WindowCloser::kGone;
    EXPECT_EQ(close("11")["error"], "That window is gone.");
    closer.result = 3;
    EXPECT_EQ(close("11")["error"], "The window did not take the request (error 3).");
    desktop->change([&] { desktop->windowList.clear(); });
    EXPECT_EQ(close("11")["error"], "That window is gone.");
    // The three calls are the success, the kGone and the error 3. The unlisted id, the monitor and
    // the window removed from the desktop were turned away before reaching the closer.
    EXPECT_EQ(closer.closed.size(), 3u);
}

}  // namespace
}  // namespace kavri_host
