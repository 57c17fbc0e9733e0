/*
 * Checks how monitors and windows become the sources a user can share, how a saved choice is found
 * again, and how thumbnails are made. The desktop and the grabbers are fakes: a test fills their
 * lists, calls the free functions under test and compares the results. Desktop and grabbers are
 * filled separately, so a test can make them disagree, for example a window that is listed but
 * cannot be grabbed. Thumbnails come back as data URLs and are decoded to check their size and
 * colours; an empty string means no picture.
 */
#include "media/share_listing.h"

#include "fakes/fake_desktop.h"
#include "fakes/fake_screen_grabber.h"
#include "unit/media/share_jpeg_decode.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

// Monitors stand in one row with their tops at y = 0, so x alone places them. The id is x + 1,
// which keeps ids distinct for distinct x and never 0 for a monitor at the left edge.
platform::Monitor monitor(const char* name, int x, int width, int height, bool primary) {
    platform::Monitor m;
    m.name = name;
    m.rect = {x, 0, width, height};
    m.primary = primary;
    m.id = static_cast<uint64_t>(x + 1);
    return m;
}

TEST(ListMonitors, PrimaryFirstWithIdsAndLabelsByPosition) {
    fakes::FakeDesktop desktop;
    // The primary monitor is deliberately second here. Ids and labels are given after it has moved
    // to the front: DP-1 becomes "screen", HDMI-1 becomes "screen:2" and DP-2 keeps the third
    // place as "screen:3".
    desktop.monitorList = {monitor("HDMI-1", 0, 1920, 1080, false), monitor("DP-1", 1920, 2560, 1440, true),
                           monitor("DP-2", 4480, 1280, 1024, false)};
    const auto sources = listMonitors(desktop);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].device, "DP-1");
    EXPECT_EQ(sources[0].id, "screen");
    EXPECT_EQ(sources[0].label, "Screen 1 (main)");
    EXPECT_EQ(sources[0].detail, "2560 × 1440");
    EXPECT_EQ(sources[1].device, "HDMI-1");
    EXPECT_EQ(sources[1].id, "screen:2");
    EXPECT_EQ(sources[1].label, "Screen 2");
    EXPECT_EQ(sources[2].id, "screen:3");

    // Lookup by id must use the same order as the list, so "screen:2" is HDMI-1 although that
    // monitor comes first on the desktop.
    EXPECT_EQ(findMonitorById(desktop, "screen:2")->device, "HDMI-1");
    EXPECT_FALSE(findMonitorById(desktop, "screen:4"));
    EXPECT_EQ(findMonitorByDevice(desktop, "DP-2")->id, "screen:3");
    // Device names are compared exactly, letter case included, and an empty name matches nothing.
    EXPECT_FALSE(findMonitorByDevice(desktop, "dp-2"));
    EXPECT_FALSE(findMonitorByDevice(desktop, ""));

    const ShareTarget target = monitorTarget(sources[1]);
    EXPECT_TRUE(target.usable());
    EXPECT_EQ(target.displayName, "Screen 2");
    EXPECT_EQ(target.monitorDevice, "HDMI-1");
}

TEST(ListMonitors, OneMonitorIsTheEntireScreen) {
    fakes::FakeDesktop desktop;
    // With a single monitor there is nothing to tell apart, so the label has no number, while the
    // id stays "screen".
    desktop.monitorList = {monitor("screen", 0, 1280, 720, true)};
    const auto sources = listMonitors(desktop);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].id, "screen");
    EXPECT_EQ(sources[0].label, "Entire screen");
}

platform::WindowInfo window(platform::WindowHandle handle, const char* title, const char* exe) {
    platform::WindowInfo info;
    info.handle = handle;
    info.title = title;
    info.executable = exe;
    return info;
}

TEST(ListWindows, KeepsTitledTopLevelWindowsOfThisDesktop) {
    fakes::FakeDesktop desktop;
    auto dialog = window(3, "Save as", "gedit");
    dialog.owned = true;
    auto palette = window(4, "Tools", "gimp");
    palette.tool = true;
    auto elsewhere = window(5, "Mail", "thunderbird");
    elsewhere.cloaked = true;
    auto minimized = window(6, "Notes", "gedit");
    minimized.minimized = true;
    desktop.windowList = {window(1, "Editor", "gedit"), window(2, "", "xterm"), dialog, palette, elsewhere,
                          minimized, window(7, "Tray", "kavri-host")};
    // The 7 is the host's own window, which is left out although it has a title. Of the others, 2
    // has no title, 3 is owned, 4 is a tool window and 5 is cloaked, which leaves 1 and 6. Being
    // minimised is no reason to leave a window out.
    const auto windows = listWindows(desktop, 7);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "Editor");
    EXPECT_EQ(windows[1].title, "Notes");
    EXPECT_TRUE(windows[1].minimized);
}

TEST(FindWindow, PrefersTitleAndProgramThenTitleThenProgram) {
    fakes::FakeDesktop desktop;
    desktop.windowList = {window(1, "Report", "writer"), window(2, "Report", "GEDIT"), window(3, "Other", "calc")};
    // Both reports match by title, but window 2 also matches by program and so wins over the
    // earlier window 1. "GEDIT" against "gedit" shows that letter case does not count for
    // programs.
    EXPECT_EQ(findWindow(desktop, "Report", "gedit", 0)->handle, 2u);
    // No window has this title and program together, so the first one with the title is taken.
    EXPECT_EQ(findWindow(desktop, "Report", "vim", 0)->handle, 1u);
    EXPECT_EQ(findWindow(desktop, "Gone", "calc", 0)->handle, 3u);
    // An empty program name is no criterion: it must not match some window once the title has
    // failed.
    EXPECT_FALSE(findWindow(desktop, "Gone", "", 0));
    EXPECT_FALSE(findWindow(desktop, "Gone", "vim", 0));
}

TEST(FindSavedTarget, MonitorFallsBackToThePrimaryAndWindowsAreFoundAgain) {
    fakes::FakeDesktop desktop;
    desktop.monitorList = {monitor("HDMI-1", 0, 1920, 1080, false), monitor("DP-1", 1920, 1920, 1080, true)};
    desktop.windowList = {window(9, "Report", "writer")};
    Settings settings;
    settings.shareScreen = true;
    settings.monitorDevice = "HDMI-1";
    EXPECT_EQ(findSavedTarget(desktop, settings, 0)->monitorDevice, "HDMI-1");
    // A monitor that is no longer connected falls back to the primary one, and the target carries
    // the name and device of that monitor, not the saved ones.
    settings.monitorDevice = "VGA-9";
    const auto fallback = findSavedTarget(desktop, settings, 0);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->monitorDevice, "DP-1");
    EXPECT_EQ(fallback->displayName, "Screen 1 (main)");

    settings.shareScreen = false;
    settings.windowTitle = "Report";
    settings.windowExe = "writer";
    const auto found = findSavedTarget(desktop, settings, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window, 9u);
    EXPECT_EQ(found->displayName, "Report");
    settings.windowTitle = "Gone";
    settings.windowExe = "";
    EXPECT_FALSE(findSavedTarget(desktop, settings, 0));
}

// A monitor is the default only when nothing was saved: a saved window that is not there shares
// nothing, and the hint names it.
TEST(TargetAtStart, SavedWindowMissingSharesNothingAndOnlyNothingSavedMeansTheMainMonitor) {
    fakes::FakeDesktop desktop;
    desktop.monitorList = {monitor("HDMI-1", 0, 1920, 1080, false), monitor("DP-1", 1920, 1920, 1080, true)};
    desktop.windowList = {window(9, "Report", "writer")};
    Settings settings;
    const auto nothingSaved = targetAtStart(desktop, settings, 0);
    ASSERT_TRUE(nothingSaved);
    EXPECT_EQ(nothingSaved->monitorDevice, "DP-1");

    // A title alone, with no program saved, is enough to find the window again.
    settings.windowTitle = "Report";
    EXPECT_EQ(targetAtStart(desktop, settings, 0)->window, 9u);

    struct Case {
        std::string title, exe, hint;
    };
    for (const Case& c : {Case{"Gone", "vim", "Can't find \u201cGone\u201d. Pick a window to share."},
                          Case{"", "vim", "Pick a window to share."}}) {
        SCOPED_TRACE(c.exe + c.title);
        settings.windowTitle = c.title;
        settings.windowExe = c.exe;
        const auto missing = targetAtStart(desktop, settings, 0);
        ASSERT_TRUE(missing);
        // The result is present but not usable: it carries the saved title and program, so that
        // the hint can name the window. That differs from an empty result, which means there is
        // nothing to aim at.
        EXPECT_FALSE(missing->usable());
        EXPECT_EQ(missing->windowTitle, c.title);
        EXPECT_EQ(missing->windowExe, c.exe);
        EXPECT_EQ(pickWindowHint(missing->windowTitle), c.hint);
    }

    // Even the default needs a monitor, so with nothing saved and an empty monitor list there is
    // no target.
    desktop.monitorList.clear();
    settings = Settings{};
    EXPECT_FALSE(targetAtStart(desktop, settings, 0)) << "no monitor at all";
}

TEST(Thumbnails, ScaledToTheWidthLimitWithTheSourcesColours) {
    fakes::FakeDesktop desktop;
    desktop.windowList = {window(5, "Editor", "gedit")};
    testing::FakeScreenGrabberFactory grabbers;
    grabbers.addMonitor("DP-1", std::make_shared<testing::FakeScreenSource>(platform::PictureSize{1280, 720}));
    grabbers.addWindow(5, std::make_shared<testing::FakeScreenSource>(platform::PictureSize{200, 100}));

    // 1280 × 720 scaled to a width of 240 gives a height of 720 * 240 / 1280 = 135.
    const auto screen = testing::decodeDataUrl(monitorThumbnail(grabbers, monitor("DP-1", 0, 1280, 720, true), 240));
    EXPECT_EQ(screen.width, 240);
    EXPECT_EQ(screen.height, 135);
    // A narrower window keeps its size; its pixels say where they came from (blue = x, green = y).
    const auto editor = testing::decodeDataUrl(windowThumbnail(desktop, grabbers, 5, 240));
    ASSERT_EQ(editor.width, 200);
    ASSERT_EQ(editor.height, 100);
    // rgb() returns 0xRRGGBB, so the low byte is blue and should be near x = 150, and the next is
    // green and should be near y = 60. The tolerance of 8 allows for JPEG loss.
    const uint32_t pixel = editor.rgb(150, 60);
    EXPECT_NEAR(static_cast<int>(pixel & 0xff), 150, 8);
    EXPECT_NEAR(static_cast<int>((pixel >> 8) & 0xff), 60, 8);
}

TEST(Thumbnails, NothingToShowGivesEmpty) {
    fakes::FakeDesktop desktop;
    auto minimized = window(2, "Notes", "notes");
    minimized.minimized = true;
    desktop.windowList = {window(1, "Editor", "gedit"), minimized, window(3, "Tiny", "xeyes"), window(4, "Dead", "x")};
    testing::FakeScreenGrabberFactory grabbers;
    const auto source = [](int width, int height) {
        return std::make_shared<testing::FakeScreenSource>(platform::PictureSize{width, height});
    };
    auto failing = source(300, 200);
    // The grabber for this window exists, but its grabs fail, unlike window 4, which gets no
    // grabber at all.
    failing->failGrabs(true);
    grabbers.addWindow(1, failing);
    // This source would give a picture, so an empty result for window 2 can come only from its
    // minimised state.
    grabbers.addWindow(2, source(300, 200));
    grabbers.addWindow(3, source(7, 200));
    grabbers.addWindow(9, source(300, 200));  // no longer a window of the desktop
    grabbers.addMonitor("NARROW", source(4, 720));
    grabbers.addMonitor("DP-1", source(1280, 720));

    struct Case {
        const char* name;
        std::string thumbnail;
    };
    // The thumbnails are made while this array is built, so the grabbers and windows above must be
    // complete by then. In the last case DP-1 has a grabber of full size, yet the monitor passed
    // in is 7 pixels high: the area asked for counts, not just the size of the source.
    const Case cases[] = {
        {"grab fails", windowThumbnail(desktop, grabbers, 1, 240)},
        {"minimised", windowThumbnail(desktop, grabbers, 2, 240)},
        {"under 8 px", windowThumbnail(desktop, grabbers, 3, 240)},
        {"no grabber", windowThumbnail(desktop, grabbers, 4, 240)},
        {"closed", windowThumbnail(desktop, grabbers, 9, 240)},
        {"narrow monitor", monitorThumbnail(grabbers, monitor("NARROW", 0, 4, 720, false), 240)},
        {"monitor gone", monitorThumbnail(grabbers, monitor("VGA-1", 0, 1280, 720, false), 240)},
        {"monitor area under 8 px", monitorThumbnail(grabbers, monitor("DP-1", 0, 1280, 7, false), 240)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.thumbnail, "") << c.name;
}

}  // namespace
}  // namespace kavri_host
