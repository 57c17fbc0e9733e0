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

}  // namespace
}  // namespace kavri_host
