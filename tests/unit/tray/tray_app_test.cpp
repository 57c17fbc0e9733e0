/*
 * Runs the whole TrayApp against the fakes of TrayFixture and checks how it reacts to commands,
 * host changes and requests from outside. A test first edits f.disk, the saved settings, then
 * calls start, since the app reads them there. Afterwards it changes f.host.current, f.now or
 * f.clock and calls refresh, which is where the app notices the change. Results are read from the
 * recorded host starts and stops, the view's icons, notifications and pages, and from f.disk,
 * which shows what was saved.
 */
#include "tray_fixture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace kavri_host::tray::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Contains;

TEST(TrayApp, ResumesTheSavedScreenAndReportsItOnIconAndPages) {
    TrayFixture f;
    f.start(false);
    ASSERT_EQ(f.host.starts, 1);
    EXPECT_EQ(f.host.started[0].monitorDevice, "HDMI-1");
    EXPECT_EQ(f.host.device->id, "pc-7");
    EXPECT_EQ(f.host.device->credential, "secret");
    EXPECT_EQ(f.view.settingsShown, 1);
    ASSERT_FALSE(f.view.icons.empty());
    EXPECT_EQ(f.view.icons.back().first, kIconRunning);
    EXPECT_THAT(f.view.icons.back().second, ::testing::StartsWith("Kavri Host: Sharing "));
    EXPECT_THAT(f.view.icons.back().second, ::testing::EndsWith(". Waiting for your phone"));
    EXPECT_EQ(f.state()["link"], "http://127.0.0.1:8480/viewer/#pc=pc-7");
    EXPECT_FALSE(f.state()["qr"].empty());
    // The flyout and the settings window are sent the same last message, so the two cannot show
    // different states.
    EXPECT_EQ(f.view.flyoutPage.back(), f.view.settingsPage.back());
}

TEST(TrayApp, NothingChosenOrNoDeviceSharesNothing) {
    TrayFixture f;
    f.disk.shareScreen = false;  // shareOnStart, but no source
    f.start();
    EXPECT_EQ(f.host.starts, 0);

    TrayFixture unlinked;
    unlinked.disk.deviceCredential = "garbled";  // does not decrypt: no device
    unlinked.start();
    EXPECT_EQ(unlinked.host.starts, 0);
    EXPECT_FALSE(unlinked.host.device.has_value());
    EXPECT_EQ(unlinked.state()["problem"],
              "Sign in to your Kavri account (Settings) to open this PC from your phone.");
    // While nothing runs, the problem also serves as the status text.
    EXPECT_EQ(unlinked.state()["statusText"], unlinked.state()["problem"]);
}

TEST(TrayApp, AMissingWindowGivesTheHintAndNeverTheScreen) {
    TrayFixture f;
    f.disk.shareScreen = false;
    f.disk.windowTitle = "Budget.ods";
    f.disk.windowExe = "soffice";
    f.start();
    EXPECT_EQ(f.host.starts, 0);
    EXPECT_EQ(f.state()["problem"], "Can't find “Budget.ods”. Pick a window to share.");
    // Found again later: the automatic restart picks it up.
    f.desktop->windowList.push_back({0x30, "Budget.ods", {0, 0, 300, 200}, 3, "soffice", false, false, false, false});
    f.app->refresh();
    // The refresh before this line starts the ten second wait for a restart, and the one after it
    // finds the wait over. Adding the window to the list is not enough by itself.
    f.now += std::chrono::seconds(10);
    f.app->refresh();
    ASSERT_EQ(f.host.starts, 1);
    EXPECT_EQ(f.host.started[0].window, 0x30u);
}

TEST(TrayApp, ALostHostIsRestartedTenSecondsAfterTheFirstRefreshThatSawIt) {
    TrayFixture f;
    f.start();
    f.host.current.running = false;
    f.app->refresh();
    EXPECT_EQ(f.state()["statusText"], "Connection lost. Trying again…");
    // The wait counts from the refresh that first saw the host gone. At 9999 ms nothing may happen
    // yet, and one more millisecond makes the full ten seconds.
    f.now += std::chrono::milliseconds(9999);
    f.app->refresh();
    EXPECT_EQ(f.host.starts, 1);
    f.now += std::chrono::milliseconds(1);
    f.app->refresh();
    EXPECT_EQ(f.host.starts, 2);
}

TEST(TrayApp, AStopByTheUserEndsRetriesAndIsSaved) {
    TrayFixture f;
    f.start();
    f.command({{"cmd", "stop"}});
    EXPECT_FALSE(f.disk.shareOnStart);
    EXPECT_THAT(f.eventTexts(), Contains("Sharing stopped"));
    // A minute is well past the ten second wait, so a restart still pending after the stop would
    // show up as a second start.
    f.now += std::chrono::minutes(1);
    f.app->refresh();
    f.app->refresh();
    EXPECT_EQ(f.host.starts, 1);
    // Starting again asks for it on the next start too.
    f.command({{"cmd", "start"}});
    EXPECT_EQ(f.host.starts, 2);
    EXPECT_TRUE(f.disk.shareOnStart);
}

TEST(TrayApp, EdgesGiveEventsPhonesNotificationsAndBanner) {
    TrayFixture f;
    f.start();
    f.host.current.connected = true;
    f.host.current.viewerDevice = "Pixel";
    f.host.current.path = "relay";
    f.app->refresh();
    EXPECT_THAT(f.view.notifications, ElementsAre("Pixel can now see and control this PC."));
    EXPECT_EQ(f.view.icons.back().first, kIconConnected);
    EXPECT_EQ(f.view.icons.back().second, "Kavri Host: Pixel is viewing " + f.app->state().shareName);
    f.host.current.controlled = true;
    f.app->refresh();
    EXPECT_EQ(f.view.banner, std::make_pair(true, std::string("Pixel")));
    EXPECT_EQ(f.view.icons.back().first, kIconControlled);
    f.clock = "10:02";
    f.host.current.connected = false;
    f.host.current.controlled = false;
    // The name is gone from the snapshot by the time the disconnect is noticed, yet the event must
    // read "Pixel disconnected". The app therefore has to keep the name from the earlier refresh.
    f.host.current.viewerDevice.clear();
    f.app->refresh();
    f.host.current.running = false;
    f.host.current.error = "The channel went away";
    f.app->refresh();
    // The list is exact and in order. Control and connection end in the same refresh, and only the
    // disconnect is recorded as an event.
    EXPECT_THAT(f.eventTexts(), ElementsAre(::testing::StartsWith("Sharing "), "Pixel connected (relay)",
                                            "Pixel took control", "Pixel disconnected",
                                            "Stopped: The channel went away"));
    EXPECT_EQ(f.app->state().phones.at("Pixel"), "Today 10:02");
    EXPECT_FALSE(f.view.banner.first);
}

TEST(TrayApp, ViewOnlyNotificationAndNoneWhenSwitchedOff) {
    TrayFixture f;
    f.disk.allowControl = false;
    f.start();
    f.host.current.connected = true;
    f.app->refresh();
    // With control switched off the text promises seeing only, and a viewer without a name is
    // called "Your phone", also as the key in the list of phones.
    EXPECT_THAT(f.view.notifications, ElementsAre("Your phone can now see this PC."));
    EXPECT_EQ(f.app->state().phones.at("Your phone"), "Now");

    TrayFixture quiet;
    quiet.disk.notifyConnect = false;
    quiet.start();
    quiet.host.current.connected = true;
    quiet.app->refresh();
    EXPECT_TRUE(quiet.view.notifications.empty());
}

TEST(TrayApp, KeepAwakeFollowsRunningAndConnected) {
    TrayFixture f;
    f.start();
    // The first value of each pair follows running, the second connected.
    EXPECT_THAT(f.keepAwake->calls, ElementsAre(std::make_pair(true, false)));
    f.host.current.connected = true;
    f.app->refresh();
    f.app->refresh();
    EXPECT_EQ(f.keepAwake->calls.back(), std::make_pair(true, true));
    // The second refresh saw no change, so it must not repeat the call: one call from the start
    // and one from the connection make two.
    EXPECT_EQ(f.keepAwake->calls.size(), 2u);
    f.app->stopHotKey();
    EXPECT_EQ(f.keepAwake->calls.back(), std::make_pair(false, false));
    EXPECT_THAT(f.view.notifications, Contains("Sharing stopped."));
    EXPECT_FALSE(f.disk.shareOnStart);

    TrayFixture off;
    off.disk.keepAwake = false;
    off.start();
    off.host.current.connected = true;
    off.app->refresh();
    // With the setting off there is no call whatsoever, not even one that releases.
    EXPECT_TRUE(off.keepAwake->calls.empty());
}

TEST(TrayApp, ShutdownStopsWithoutForgettingToShareAgain) {
    TrayFixture f;
    f.start();
    f.app->systemShuttingDown();
    EXPECT_EQ(f.host.stops, 1);
    // This is the difference from a stop by the user: sharing ends now, but the saved wish stays,
    // so the next start resumes it.
    EXPECT_TRUE(f.disk.shareOnStart);
    EXPECT_FALSE(f.app->state().sharing);
}

TEST(TrayApp, EventsKeepTheNewestThirty) {
    TrayFixture f;
    f.start();
    for (int i = 0; i < 40; ++i) f.app->addEvent("event " + std::to_string(i));
    ASSERT_EQ(f.app->state().events.size(), TrayApp::kMaxEvents);
    // Of the 40 added events, numbers 10 to 39 remain, which makes 30. The state keeps the oldest
    // first, while the page below lists the newest first.
    EXPECT_EQ(f.app->state().events.front().text, "event 10");
    f.app->refresh();
    EXPECT_EQ(f.state()["events"][0]["text"], "event 39");
}

TEST(TrayApp, LongTooltipIsCutOnACharacter) {
    TrayFixture f;
    f.disk.shareScreen = false;
    f.disk.windowTitle = std::string(130, 'e') + "é";
    f.start();
    const std::string& tip = f.view.icons.back().second;
    // Cutting to 127 code points changes nothing, so the tooltip is within that limit. The text
    // before the title has 24 characters and the title begins with 130 letters, so without a cut
    // it would be far longer.
    EXPECT_EQ(cutCodePoints(tip, 127), tip);
    EXPECT_LT(tip.size(), 140u);
    EXPECT_THAT(tip, ::testing::StartsWith("Kavri Host: Can't find “eeee"));
}

TEST(TrayApp, FirstCloseWhileSharingNotifiesOnce) {
    TrayFixture f;
    f.start();
    f.app->settingsWindowClosed();
    f.app->settingsWindowClosed();
    EXPECT_THAT(f.view.notifications, ElementsAre("Still sharing. Kavri Host is in the tray."));

    TrayFixture idle;
    idle.disk.shareOnStart = false;
    idle.start();
    idle.app->settingsWindowClosed();
    idle.command({{"cmd", "start"}});
    // Sharing is on at this close, but the earlier one while idle was already the first. The
    // notice belongs to the first close only and is not saved up for later.
    idle.app->settingsWindowClosed();
    EXPECT_TRUE(idle.view.notifications.empty());
}

TEST(TrayApp, ControlFromTheCommandLineSurvivesTheTraysNextSave) {
    TrayFixture f;
    f.start();
    f.app->controlRequested(false);
    EXPECT_THAT(f.host.controlChanges, ElementsAre(false));
    EXPECT_FALSE(f.disk.allowControl);
    f.app->controlRequested(false);  // already so: the host hears it again, nothing else changes
    EXPECT_THAT(f.host.controlChanges, ElementsAre(false, false));
    // Any command that saves writes the tray's whole settings. If the request had not reached the
    // tray's own copy, this save would bring back the old allowControl.
    f.command({{"cmd", "keepAwake"}, {"on", false}});
    EXPECT_FALSE(f.disk.allowControl);
    EXPECT_FALSE(f.disk.keepAwake);
    EXPECT_EQ(f.state()["allowControl"], false);
}

TEST(TrayApp, LinkFromTheCommandLineIsReadBeforeTheDeviceReloadsAndSavedByTheTray) {
    TrayFixture f;
    f.disk.deviceId.clear();
    f.disk.deviceCredential.clear();
    f.start();
    EXPECT_EQ(f.host.starts, 0);
    Settings request;
    request.deviceId = "pc-9";
    request.deviceCredential = "protected:new";
    request.accountName = "Bo";
    request.allowControl = false;  // not an account key: the tray's own copy stays
    f.accountRequest = request;
    // The request has to be taken over before the device is loaded again and before the tray
    // saves. Otherwise the host would get the old device, or the save would overwrite the new
    // keys.
    f.app->accountChangedOutside();
    EXPECT_EQ(f.host.device->id, "pc-9");
    EXPECT_EQ(f.host.device->credential, "new");
    EXPECT_EQ(f.host.starts, 1);
    EXPECT_EQ(f.disk.deviceId, "pc-9");
    EXPECT_EQ(f.disk.accountName, "Bo");
    EXPECT_TRUE(f.disk.allowControl);
    EXPECT_EQ(f.state()["link"], "http://127.0.0.1:8480/viewer/#pc=pc-9");

    // Unlinked from the command line: the empty keys win over the tray's, and sharing ends.
    f.accountRequest = Settings{};
    f.app->accountChangedOutside();
    EXPECT_FALSE(f.host.device.has_value());
    EXPECT_EQ(f.disk.deviceId, "");
    EXPECT_EQ(f.state()["link"], "");
}

TEST(TrayApp, PhoneSwitchAndFileHooksAddEvents) {
    TrayFixture f;
    f.start();
    ShareTarget target;
    target.window = 0x10;
    target.displayName = "Notes";
    target.windowTitle = "Notes";
    target.windowExe = "gedit.bin";
    f.app->shareTargetChangedByPhone(target);
    EXPECT_FALSE(f.disk.shareScreen);
    EXPECT_EQ(f.disk.windowTitle, "Notes");
    // The event names the file and the last two folders of its path, not the full path.
    f.app->fileReceived("/home/u/Downloads/Kavri Host/photo.jpg");
    f.app->fileSendEnded("Sent a.txt to the phone");
    // A superset match, because starting to share adds an event of its own.
    EXPECT_THAT(f.eventTexts(), ::testing::IsSupersetOf({std::string("Your phone switched to Notes"),
                                                          std::string("Received photo.jpg in Downloads/Kavri Host"),
                                                          std::string("Sent a.txt to the phone")}));
    EXPECT_EQ(f.state()["share"]["name"], "Notes");
}

TEST(TrayApp, ThePcNameTheServiceReportsIsKept) {
    TrayFixture f;
    f.start();
    f.host.pcName->put("Study");
    f.app->refresh();
    EXPECT_EQ(f.disk.deviceName, "Study");
    EXPECT_EQ(f.state()["account"]["pc"], "Study");
    // The same name arrives again, and the count below shows that only a real change is recorded.
    f.host.pcName->put("Study");  // unchanged: no second event
    f.app->refresh();
    const auto events = f.eventTexts();
    EXPECT_EQ(std::count(events.begin(), events.end(), "This PC is now called Study"), 1);
}

TEST(TrayApp, QuitStopsEverythingOnce) {
    TrayFixture f;
    f.start();
    f.command({{"cmd", "quit"}});
    EXPECT_TRUE(f.view.closed);
    EXPECT_EQ(f.host.stops, 1);
    EXPECT_EQ(f.keepAwake->calls.back(), std::make_pair(false, false));
    // Counted after quitting, so that the refresh and the second quit can be shown to send no
    // further state and to stop the host no second time.
    const auto states = f.view.all("state").size();
    f.app->refresh();
    f.app->quit();
    EXPECT_EQ(f.view.all("state").size(), states);
    EXPECT_EQ(f.host.stops, 1);
}

}  // namespace
}  // namespace kavri_host::tray::testing
