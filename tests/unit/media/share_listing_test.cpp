#include "media/share_listing.h"

#include "fakes/fake_desktop.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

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

    EXPECT_EQ(findMonitorById(desktop, "screen:2")->device, "HDMI-1");
    EXPECT_FALSE(findMonitorById(desktop, "screen:4"));
    EXPECT_EQ(findMonitorByDevice(desktop, "DP-2")->id, "screen:3");
    EXPECT_FALSE(findMonitorByDevice(desktop, "dp-2"));
    EXPECT_FALSE(findMonitorByDevice(desktop, ""));

    const ShareTarget target = monitorTarget(sources[1]);
    EXPECT_TRUE(target.usable());
    EXPECT_EQ(target.displayName, "Screen 2");
    EXPECT_EQ(target.monitorDevice, "HDMI-1");
}

TEST(ListMonitors, OneMonitorIsTheEntireScreen) {
    fakes::FakeDesktop desktop;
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
    const auto windows = listWindows(desktop, 7);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "Editor");
    EXPECT_EQ(windows[1].title, "Notes");
    EXPECT_TRUE(windows[1].minimized);
}

TEST(FindWindow, PrefersTitleAndProgramThenTitleThenProgram) {
    fakes::FakeDesktop desktop;
    desktop.windowList = {window(1, "Report", "writer"), window(2, "Report", "GEDIT"), window(3, "Other", "calc")};
    EXPECT_EQ(findWindow(desktop, "Report", "gedit", 0)->handle, 2u);
    EXPECT_EQ(findWindow(desktop, "Report", "vim", 0)->handle, 1u);
    EXPECT_EQ(findWindow(desktop, "Gone", "calc", 0)->handle, 3u);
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

}  // namespace
}  // namespace kavri_host
