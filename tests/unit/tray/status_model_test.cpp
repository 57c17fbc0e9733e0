/*
 * Checks the functions that turn the host's and the tray's state into what the user sees, and the
 * rules for placing and toggling the flyout. Most inputs are plain values: a HostStatus says what
 * the host is doing, a TrayState holds the settings, events and sign-in data, and stateMessage
 * joins the two into the JSON for the pages. The flyout tests pass in rectangles and time points,
 * so they need neither a screen nor a wait.
 */
#include "tray/flyout_placement.h"
#include "tray/status_model.h"

#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>

namespace kavri_host::tray {
namespace {

HostStatus snapshot(bool running, bool connected, bool controlled, std::string viewer = "") {
    HostStatus status;
    status.running = running;
    status.connected = connected;
    status.controlled = controlled;
    status.viewerDevice = std::move(viewer);
    return status;
}

TEST(StatusText, FollowsTheTable) {
    struct Case {
        HostStatus status;
        bool sharing;
        std::string hint;
        std::string text;
        int icon;
    };
    // The text depends on both the snapshot and the user's wish to share, while the icon follows
    // the snapshot alone. That is why the last row pairs "Not sharing" with the running icon, and
    // why a wish without a running host reads as a lost connection.
    const std::vector<Case> cases = {
        {snapshot(false, false, false), false, "Pick a window to share.", "Pick a window to share.", kIconIdle},
        // A hint only counts while nothing runs.
        {snapshot(true, false, false), true, "stale", "Sharing Screen 1. Waiting for your phone", kIconRunning},
        {snapshot(true, true, true, "Pixel"), true, "", "Pixel is controlling Screen 1", kIconControlled},
        {snapshot(true, true, false, "Pixel"), true, "", "Pixel is viewing Screen 1", kIconConnected},
        {snapshot(true, true, false), true, "", "Your phone is viewing Screen 1", kIconConnected},
        {snapshot(false, false, false), true, "", "Connection lost. Trying again…", kIconIdle},
        {snapshot(false, false, false), false, "", "Not sharing", kIconIdle},
        // Running without the user's wish (a stop under way) is not reported as sharing.
        {snapshot(true, false, false), false, "", "Not sharing", kIconRunning},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusText(c.status, c.sharing, c.hint, "Screen 1"), c.text);
        EXPECT_EQ(iconIndex(c.status), c.icon) << c.text;
    }
}

TEST(CutCodePoints, NeverSplitsACharacter) {
    EXPECT_EQ(cutCodePoints("abc", 5), "abc");
    EXPECT_EQ(cutCodePoints("abcdef", 3), "abc");
    // These four characters take 1, 2, 3 and 4 bytes in UTF-8, so the limit of 4 keeps 10 bytes.
    // Counting bytes instead would cut inside the euro sign.
    EXPECT_EQ(cutCodePoints("aé€😀z", 4), "aé€😀");
    EXPECT_EQ(cutCodePoints("aé€😀z", 3), "aé€");
    EXPECT_EQ(cutCodePoints("😀😀", 1), "😀");
    // A truncated sequence counts byte by byte and is kept as it was.
    EXPECT_EQ(cutCodePoints(std::string("a\xE2\x82", 3), 2), std::string("a\xE2", 2));
    EXPECT_EQ(cutCodePoints("", 3), "");
}

TEST(QrRows, DecodeBackToTheLinkModules) {
    const std::string link = "http://127.0.0.1:8480/messaging-platform/apps/kavri-host/viewer/#pc=pc-7";
    const auto rows = qrRows(link);
    const auto code = qrcodegen::QrCode::encodeText(link.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(code.getSize()));
    for (int y = 0; y < code.getSize(); ++y) {
        ASSERT_EQ(rows[y].size(), rows.size());
        // The outer index of the rows is y, while getModule takes x first. Swapping them would
        // give a mirrored code.
        for (int x = 0; x < code.getSize(); ++x) ASSERT_EQ(rows[y][x] == '1', code.getModule(x, y));
    }
    // The finder pattern sits in the corner: no quiet zone.
    EXPECT_EQ(rows[0].substr(0, 7), "1111111");
    EXPECT_EQ(rows[1].substr(0, 7), "1000001");
    EXPECT_TRUE(qrRows("").empty());
    // 8000 bytes exceed what the largest QR code can hold. The result is then empty, as it is for
    // an empty link, and no exception reaches the caller.
    EXPECT_TRUE(qrRows(std::string(8000, 'x')).empty());
}

TEST(StateMessage, CarriesEveryMember) {
    TrayState tray;
    tray.settings.shareScreen = false;
    tray.settings.windowTitle = "Notes";
    tray.settings.allowControl = false;
    tray.settings.keepAwake = true;
    tray.settings.notifyConnect = false;
    tray.settings.accountName = "Ana";
    // No device id or credential is set in this test, so this flag alone makes the account count
    // as linked in the message.
    tray.deviceInUse = true;
    tray.sharing = true;
    tray.shareName = "Notes";
    tray.events = {{"09:00", "first"}, {"09:05", "second"}};
    tray.phones = {{"Pixel", "Now"}, {"Galaxy", "Today 08:10"}};
    tray.signIn = {"google", "http://x", "CODE", "bad"};
    tray.autostart = true;
    tray.link = "http://l/#pc=1";
    tray.qr = {"10", "01"};
    tray.computerName = "desk";
    HostStatus status = snapshot(true, true, false);
    status.fps = 29.5;
    status.rttMs = 42;
    status.path = "direct";
    status.minimized = true;
    status.powerPending = "sleep";
    status.powerSecondsLeft = 90;

    // Several members are derived, not copied: 29.5 fps is rounded to 30, the unnamed viewer
    // becomes "Your phone", and the PC name falls back to the computer name because no device name
    // is set. Events come out newest first, the reverse of how the tray stores them. The whole
    // object is compared, so an added or renamed member fails here until the expected text is
    // changed too.
    const auto expected = nlohmann::json::parse(R"j({
      "type": "state", "firstRun": false, "sharing": true, "running": true, "connected": true,
      "controlled": false, "statusText": "Your phone is viewing Notes", "problem": "",
      "share": {"screen": false, "minimized": true, "name": "Notes"},
      "viewer": {"device": "Your phone", "path": "direct", "rttMs": 42, "fps": 30},
      "allowControl": false,
      "account": {"linked": true, "name": "Ana", "pc": "desk", "pcDefault": "desk", "busy": true,
                  "method": "google", "code": "CODE", "error": "bad"},
      "autostart": true, "keepAwake": true, "notifyConnect": false,
      "link": "http://l/#pc=1", "qr": ["10", "01"],
      "events": [{"time": "09:05", "text": "second"}, {"time": "09:00", "text": "first"}],
      "phones": [{"device": "Galaxy", "seen": "Today 08:10"}, {"device": "Pixel", "seen": "Now"}],
      "power": {"pending": "sleep", "secondsLeft": 90}
    })j");
    EXPECT_EQ(stateMessage(tray, status), expected);
}

TEST(StateMessage, UnlinkedAndIdleDefaults) {
    TrayState tray;
    tray.settings.shareScreen = true;
    tray.settings.deviceName = "Study";
    tray.computerName = "desk";
    tray.link = "ignored while unlinked";
    tray.shareName = "";
    HostStatus status;
    status.shareName = "";
    const auto message = stateMessage(tray, status);
    EXPECT_TRUE(message["firstRun"]);  // a source alone is not enough
    EXPECT_FALSE(message["account"]["linked"]);
    // The chosen device name comes before the computer name "desk".
    EXPECT_EQ(message["account"]["pc"], "Study");
    // The tray does hold a link here, but it is withheld until the account is linked.
    EXPECT_EQ(message["link"], "");
    EXPECT_EQ(message["qr"], nlohmann::json::array());
    EXPECT_EQ(message["viewer"]["device"], "");
    // -1 stands for no measured round trip, so that 0 remains a possible value.
    EXPECT_EQ(message["viewer"]["rttMs"], -1);
    EXPECT_EQ(message["events"], nlohmann::json::array());
    // The snapshot's share name wins over the tray's, which wins over the saved title.
    tray.settings.windowTitle = "Saved";
    EXPECT_EQ(stateMessage(tray, status)["share"]["name"], "Saved");
    tray.shareName = "Tray";
    EXPECT_EQ(stateMessage(tray, status)["share"]["name"], "Tray");
    status.shareName = "Host";
    EXPECT_EQ(stateMessage(tray, status)["share"]["name"], "Host");
}

TEST(FlyoutPlacement, StaysInsideTheWorkAreaBesideThePointer) {
    struct Case {
        platform::Rect work;
        int x, y;
        double scale;
        platform::Rect placed;
    };
    // The flyout is 360 by 500 with a margin of 12, all multiplied by the scale. In the first row
    // x = 1000 - 360 / 2 = 820 and y = 1040 - 12 - 500 = 528. In the last row centring would give
    // 4400 - 360 = 4040, but the right margin limits x to 1920 + 2560 - 24 - 720 = 3736.
    const std::vector<Case> cases = {
        // Bottom panel, pointer in the middle: centred on the pointer, above the panel.
        {{0, 0, 1920, 1040}, 1000, 1050, 1.0, {820, 528, 360, 500}},
        // Pointer at the right edge: pushed left to keep the margin.
        {{0, 0, 1920, 1040}, 1910, 1050, 1.0, {1548, 528, 360, 500}},
        // Pointer at the left edge: the margin on the left.
        {{0, 0, 1920, 1040}, 5, 1050, 1.0, {12, 528, 360, 500}},
        // Top panel: right under it.
        {{0, 28, 1920, 1052}, 1800, 10, 1.0, {1548, 40, 360, 500}},
        // A second monitor at double scale.
        {{1920, 0, 2560, 1440}, 4400, 1430, 2.0, {3736, 416, 720, 1000}},
    };
    for (const auto& c : cases) EXPECT_EQ(placeFlyout(c.work, c.x, c.y, c.scale), c.placed) << c.x << "," << c.y;
}

TEST(FlyoutPlacement, AClickRightAfterAHideDoesNotReopen) {
    FlyoutToggleGuard guard;
    const auto t0 = FlyoutToggleGuard::Clock::time_point(std::chrono::seconds(5));
    EXPECT_TRUE(guard.mayShow(t0));
    guard.hidden(t0);
    // The block lasts 300 ms from the hide and excludes its end: 299 ms is still refused, 300 ms
    // is allowed.
    EXPECT_FALSE(guard.mayShow(t0 + std::chrono::milliseconds(299)));
    EXPECT_TRUE(guard.mayShow(t0 + std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace kavri_host::tray
