/*
 * Sends the tray app the JSON commands its pages use and checks the results in the fakes: saved
 * settings, host calls, page messages and event texts. A test changes the stored settings or the
 * services first and then builds the app, because that is when they are handed over. Sign-in
 * results reach the app only when the loop is drained, so a test can look at the state in between.
 * Thumbnails also need the bridge's worker to finish before that drain.
 */
#include "fakes/fake_screen_grabber.h"
#include "tray_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavri_host::tray::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(UiBridge, UnknownOrMistypedCommandsChangeNothing) {
    TrayFixture f;
    f.start();
    // Counted after start(), so messages posted while starting do not disturb the comparison.
    const auto before = f.view.settingsPage.size();
    f.command({{"cmd", "launchMissiles"}});
    f.command({{"nocmd", 1}});
    // An array, not an object: "stop" is merely an element here and must not act as a command,
    // hence the check on stops.
    f.command(nlohmann::json::array({"cmd", "stop"}));
    EXPECT_EQ(f.view.settingsPage.size(), before);
    EXPECT_EQ(f.host.stops, 0);
    // A mistyped member counts as absent: "on" defaults to true for allowControl.
    f.app->setAllowControl(false);
    // Control was turned off just before, so falling back to the default of true shows up as a
    // change in the saved settings.
    f.command({{"cmd", "allowControl"}, {"on", "no"}});
    EXPECT_TRUE(f.disk.allowControl);
}

TEST(UiBridge, SettingsCommandsAndTheirDefaults) {
    TrayFixture f;
    f.autostart = true;
    f.start();
    f.command({{"cmd", "allowControl"}, {"on", false}});
    EXPECT_FALSE(f.disk.allowControl);
    EXPECT_THAT(f.host.controlChanges, ElementsAre(false));
    f.command({{"cmd", "allowControl"}});
    EXPECT_TRUE(f.disk.allowControl);
    EXPECT_THAT(f.eventTexts(), Contains("View only: phone input is ignored"));
    EXPECT_THAT(f.eventTexts(), Contains("Phone control allowed"));
    // Without "on" this command means off, unlike allowControl and keepAwake. Autostart was set to
    // true before the start so that the change is visible.
    f.command({{"cmd", "autostart"}});
    EXPECT_FALSE(f.autostart);
    EXPECT_EQ(f.state()["autostart"], false);
    f.command({{"cmd", "notifyConnect"}, {"on", false}});
    EXPECT_FALSE(f.disk.notifyConnect);
    // Turned off first; otherwise the bare command's default of true could not be told from no
    // effect.
    f.command({{"cmd", "keepAwake"}, {"on", false}});
    f.command({{"cmd", "keepAwake"}});
    EXPECT_TRUE(f.disk.keepAwake);
}

TEST(UiBridge, WindowAndFlyoutCommands) {
    TrayFixture f;
    f.start();
    f.command({{"cmd", "openMain"}});
    EXPECT_EQ(f.view.settingsShown, 1);
    // Shows the settings window a second time and asks that page alone to open its picker, so the
    // flyout must get no such message.
    f.command({{"cmd", "changeWindow"}});
    EXPECT_EQ(f.view.settingsShown, 2);
    EXPECT_FALSE(f.view.last("openPicker").is_null());
    EXPECT_TRUE(f.view.last("openPicker", Page::Flyout).is_null());
    f.command({{"cmd", "closeFlyout"}});
    EXPECT_EQ(f.view.flyoutHides, 1);
    f.command({{"cmd", "copyLink"}});
    // "pc-7" is the device id in the fixture's stored settings, which viewerLink appends to the
    // address.
    EXPECT_THAT(f.view.copied, ElementsAre("http://127.0.0.1:8480/viewer/#pc=pc-7"));
    f.command({{"cmd", "restore"}});
    EXPECT_EQ(f.host.restores, 1);
    f.command({{"cmd", "cancelPower"}});
    EXPECT_EQ(f.host.powerCancels, 1);
    f.command({{"cmd", "accountPage"}});
    EXPECT_THAT(f.links->opened, ElementsAre("http://127.0.0.1:8480/account/"));
}

TEST(UiBridge, PreviewIsSentWhenChangedAndAtMostEvery900ms) {
    TrayFixture f;
    f.start();
    f.host.picture = "data:image/jpeg;base64,AAAA";
    f.now += std::chrono::seconds(1);
    f.app->refresh();
    EXPECT_EQ(f.view.all("preview").size(), 1u);
    // The interval runs from the last look at the picture, not from the last one sent. This look,
    // 950 ms after the first, finds nothing new but restarts the wait. The refresh 100 ms later is
    // therefore too soon, although 1050 ms have passed since a picture went out. After 900 ms
    // more, 1000 ms have passed since this look and the new picture is sent.
    f.now += std::chrono::milliseconds(950);
    f.app->refresh();  // unchanged
    f.host.picture = "data:image/jpeg;base64,BBBB";
    f.now += std::chrono::milliseconds(100);
    f.app->refresh();  // too soon
    EXPECT_EQ(f.view.all("preview").size(), 1u);
    f.now += std::chrono::milliseconds(900);
    f.app->refresh();
    ASSERT_EQ(f.view.all("preview").size(), 2u);
    EXPECT_EQ(f.view.last("preview", Page::Flyout)["src"], "data:image/jpeg;base64,BBBB");
    // A page that loads again gets the current picture once more.
    f.command({{"cmd", "ready"}});
    // Neither the clock nor the picture has changed, so "ready" gets past both the interval and
    // the comparison with the last picture.
    EXPECT_EQ(f.view.all("preview").size(), 3u);
}

struct ListingFixture : TrayFixture {
    std::shared_ptr<kavri_host::testing::FakeScreenGrabberFactory> grabbers =
        std::make_shared<kavri_host::testing::FakeScreenGrabberFactory>();
    ListingFixture() {
        // The names and window ids repeat those of the fixture's fake desktop, so each listed
        // monitor and window has a source.
        grabbers->addMonitor("HDMI-1", std::make_shared<kavri_host::testing::FakeScreenSource>(platform::PictureSize{64, 36}));
        grabbers->addMonitor("DP-2", std::make_shared<kavri_host::testing::FakeScreenSource>(platform::PictureSize{64, 48}));
        grabbers->addWindow(0x10, std::make_shared<kavri_host::testing::FakeScreenSource>(platform::PictureSize{40, 30}));
        grabbers->addWindow(0x20, std::make_shared<kavri_host::testing::FakeScreenSource>(platform::PictureSize{40, 30}));
    }
    // Builds the app itself, because start() would use services() as they are, with no grabbers.
    TrayApp& startListing() {
        TrayServices s = services();
        s.grabbers = grabbers;
        app = std::make_unique<TrayApp>(std::move(s), host, view);
        app->create(true);
        return *app;
    }
    // The worker's thumbs, once it has finished.
    std::vector<nlohmann::json> thumbs() {
        // The order matters: the worker posts its thumbnails to the loop, so draining before it
        // has finished could miss some.
        app->bridge().finishWorker();
        loop.drain();
        return view.all("thumb");
    }
};

TEST(UiBridge, ListsMonitorsThenWindowsWithThumbsOffTheMainThread) {
    ListingFixture f;
    f.startListing();
    f.command({{"cmd", "listWindows"}});
    // Read before thumbs() is called: the list goes out without waiting for the pictures.
    const auto windows = f.view.last("windows");
    // Window ids are decimal text, so 0x10 becomes "16" and 0x20 becomes "32". The detail of a
    // window is its program without the extension, "gedit" from "gedit.bin", but a minimised
    // window shows "Minimized" in place of "player".
    const auto expected = nlohmann::json::parse(R"j([
      {"id": "screen", "title": "Screen 1 (main)", "detail": "1920 × 1080"},
      {"id": "screen:2", "title": "Screen 2", "detail": "1280 × 1024"},
      {"id": "16", "title": "Notes", "detail": "gedit"},
      {"id": "32", "title": "Music", "detail": "Minimized"}
    ])j");
    EXPECT_EQ(windows["list"], expected);
    EXPECT_EQ(f.view.last("windows", Page::Flyout), windows);
    std::vector<std::string> ids;
    for (const auto& thumb : f.thumbs()) {
        ids.push_back(thumb["id"]);
        EXPECT_THAT(thumb["thumb"].get<std::string>(), ::testing::StartsWith("data:image/jpeg;base64,"));
    }
    // The minimised window has no picture.
    EXPECT_THAT(ids, ElementsAre("screen", "screen:2", "16"));
}

TEST(UiBridge, PickSwitchesWhileSharingAndStartsOtherwise) {
    ListingFixture f;
    // Keeps the app from sharing as it starts, so the first pick is what causes the only start.
    f.disk.shareOnStart = false;
    f.startListing();
    // Picks are looked up in the latest listing, so one has to exist first.
    f.command({{"cmd", "listWindows"}});
    f.command({{"cmd", "pick"}, {"id", "16"}});
    ASSERT_EQ(f.host.starts, 1);
    EXPECT_EQ(f.host.started[0].window, 0x10u);
    EXPECT_EQ(f.disk.windowTitle, "Notes");
    EXPECT_FALSE(f.disk.shareScreen);
    f.command({{"cmd", "pick"}, {"id", "screen:2"}});
    // Sharing already runs, so this pick goes through switchSource() and the number of starts
    // stays at one.
    EXPECT_EQ(f.host.starts, 1);
    ASSERT_EQ(f.host.switched.size(), 1u);
    EXPECT_EQ(f.host.switched[0].monitorDevice, "DP-2");
    EXPECT_TRUE(f.disk.shareScreen);
    EXPECT_THAT(f.eventTexts(), Contains("Switched to Screen 2"));
    // Unknown ids and windows of an older listing do nothing.
    const int saves = f.saves;
    // No window has id 999, there are only two monitors, and the last command carries no id at
    // all.
    f.command({{"cmd", "pick"}, {"id", "999"}});
    f.command({{"cmd", "pick"}, {"id", "screen:7"}});
    f.command({{"cmd", "pick"}});
    EXPECT_EQ(f.saves, saves);
    EXPECT_EQ(f.host.switched.size(), 1u);
    // Lets the worker that listWindows set going finish before the fixture is torn down.
    f.thumbs();
}

TEST(UiBridge, SendsChosenAndDroppedFiles) {
    TrayFixture f;
    f.start();
    // A folder, a missing path and a number: none is a known regular file, so nothing is sent and
    // no event mentions the phone.
    f.command({{"cmd", "sendDropped"}, {"files", {"/home/u", "/missing", 7}}});
    EXPECT_TRUE(f.host.sentFiles.empty());
    EXPECT_THAT(f.eventTexts(), ::testing::Not(Contains(::testing::HasSubstr("phone"))));
    f.command({{"cmd", "sendDropped"}, {"files", {"/home/u/a.txt", "/home/u/b.txt", "/home/u/c.txt"}}});
    EXPECT_THAT(f.eventTexts(), Contains("Sending 3 files to the phone"));
    f.command({{"cmd", "sendFile"}});
    ASSERT_TRUE(f.view.chooser);
    // Plays the file dialog's answer. A single file is named in the event, while several are
    // counted.
    f.view.chooser({"/home/u/a.txt"});
    EXPECT_THAT(f.eventTexts(), Contains("Sending a.txt to the phone"));
    // Three dropped files and one chosen file.
    EXPECT_EQ(f.host.sentFiles.size(), 4u);
    f.host.acceptFiles = false;
    f.command({{"cmd", "sendDropped"}, {"files", {"/home/u/a.txt"}}});
    EXPECT_EQ(f.eventTexts().back(), "Open this PC on your phone first, then send the file");
}

TEST(UiBridge, PasswordSignInLinksThisPc) {
    TrayFixture f;
    // Clears the fixture's saved device so the PC starts unlinked. The screen choice is put back,
    // because linking starts sharing only when a source is chosen.
    f.disk = Settings{};
    f.disk.shareScreen = true;
    f.start();
    EXPECT_EQ(f.state()["account"]["linked"], false);
    f.command({{"cmd", "signInPassword"}, {"email", "ana@example.com"}, {"password", "wrong"}});
    f.loop.drain();
    EXPECT_EQ(f.state()["account"]["error"], "Wrong e-mail or password.");
    EXPECT_THAT(f.eventTexts(), Contains("Could not link this PC: Wrong e-mail or password."));
    f.command({{"cmd", "signInPassword"}, {"email", "ana@example.com"}, {"password", "secret"}, {"pcName", "Den"}});
    // The worker has already run inline, but its result is still queued, so the account stays busy
    // until the drain.
    EXPECT_EQ(f.state()["account"]["busy"], true);
    f.loop.drain();
    const auto account = f.state()["account"];
    EXPECT_EQ(account["linked"], true);
    EXPECT_EQ(account["busy"], false);
    EXPECT_EQ(account["error"], "");
    EXPECT_EQ(account["pc"], "Den");
    EXPECT_EQ(f.disk.deviceId, "dev-1");
    EXPECT_EQ(f.disk.deviceCredential, "protected:clear-credential");
    EXPECT_THAT(f.eventTexts(), Contains("This PC is linked to Ana's Kavri account"));
    EXPECT_EQ(f.host.starts, 1);  // sharing was wanted and a source is chosen
    EXPECT_EQ(f.state()["link"], "http://127.0.0.1:8480/viewer/#pc=dev-1");
    EXPECT_FALSE(f.state()["qr"].empty());

    f.command({{"cmd", "unlink"}});
    EXPECT_EQ(f.disk.deviceId, "");
    EXPECT_EQ(f.disk.deviceCredential, "");
    // Unlinking also reaches the host, which is handed an empty identity.
    EXPECT_FALSE(f.host.device.has_value());
    EXPECT_EQ(f.state()["link"], "");
    EXPECT_THAT(f.eventTexts(), Contains("This PC is no longer linked to a Kavri account"));
    EXPECT_EQ(f.state()["problem"], "Sign in to your Kavri account (Settings) to open this PC from your phone.");
}

TEST(UiBridge, BrowserSignInShowsTheCodeAndACancelledAttemptIsDropped) {
    TrayFixture f;
    f.disk = Settings{};
    // With no name to show, the event says "your Kavri account" instead of "Ana's Kavri account".
    f.account->displayName = "";
    std::vector<std::function<void()>> held;
    TrayServices s = f.services();
    // Stores each job instead of running it, so a sign-in can be cancelled while its job is
    // pending. Index 0 is the first attempt and index 1 the second.
    s.runWorker = [&held](std::function<void()> work) { held.push_back(std::move(work)); };
    f.app = std::make_unique<TrayApp>(std::move(s), f.host, f.view);
    f.app->create(true);

    f.command({{"cmd", "signInGoogle"}, {"pcName", "Den"}});
    EXPECT_EQ(f.state()["account"]["method"], "google");
    f.command({{"cmd", "signInCancel"}});
    EXPECT_EQ(f.state()["account"]["busy"], false);
    held.at(0)();  // the cancelled attempt ends on its own
    f.loop.drain();
    // The late result is ignored: it neither links the PC nor leaves an error on the page.
    EXPECT_EQ(f.disk.deviceId, "");
    EXPECT_EQ(f.state()["account"]["error"], "");

    f.command({{"cmd", "signInGoogle"}});
    held.at(1)();
    // The page and code arrive before the result; both are posted in order.
    f.loop.drain();
    EXPECT_THAT(f.links->opened, Contains("http://127.0.0.1:1/sign-in"));
    EXPECT_EQ(f.disk.deviceId, "dev-1");
    EXPECT_THAT(f.eventTexts(), Contains("This PC is linked to your Kavri account"));
}

TEST(UiBridge, BrowserSignInCodeReachesThePageWhileWaiting) {
    TrayFixture f;
    f.disk = Settings{};
    f.start();
    f.app->signInWithBrowser("");
    // Run inline: the code message and the result are both queued; turn one at a time.
    ASSERT_EQ(f.loop.drain(), 2);
    f.app->browserSignInShown("http://x", "CODE");  // after the result: no sign-in runs any more
    EXPECT_EQ(f.state()["account"]["code"], "");
    f.command({{"cmd", "signInReopen"}});
    // The one link was opened by the attempt itself; with no sign-in running, reopening adds
    // nothing.
    EXPECT_EQ(f.links->opened.size(), 1u);
}

}  // namespace
}  // namespace kavri_host::tray::testing
