/*
 * Runs monitor and window thumbnails against a real X server, a virtual screen of 800 × 600 split
 * into two monitors. Tests paint windows in flat colours, take a thumbnail and compare single
 * pixels with the colour that should be there. The pointer is moved to the bottom right corner
 * first, away from the sampled points.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/share_listing.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"
#include "unit/media/share_jpeg_decode.h"

namespace kavri_host {
namespace {

using testing::X11TestWindow;

// JPEG keeps flat colours within a few steps.
::testing::AssertionResult near(uint32_t actual, uint32_t expected) {
    // Compares red, green and blue separately, so a large error in one cannot hide behind the
    // other two.
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((actual >> shift) & 0xff), e = static_cast<int>((expected >> shift) & 0xff);
        if (std::abs(a - e) > 12)
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
    }
    return ::testing::AssertionSuccess();
}

class ShareX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ready());
        // Size in pixels and millimetres, then the position: two halves of 400 × 600 side by side.
        // The asterisk makes LEFT the primary monitor, so it is listed first.
        ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "*LEFT", "400/106x600/159+0+0", "screen"}), 0);
        ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "RIGHT", "400/106x600/159+400+0", "none"}), 0);
        desktop = platform::openDesktop();
        ASSERT_TRUE(desktop);
    }

    // Declared first, so the server starts before the grabbers are made and stops after they and
    // the desktop are gone.
    testing::Xvfb xvfb{"800x600x24"};
    std::unique_ptr<platform::Desktop> desktop;
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers = platform::makeScreenGrabberFactory();
};

TEST_F(ShareX11Test, MonitorThumbnailsShowTheirOwnPartOfTheScreen) {
    X11TestWindow left(0, 0, 400, 600, 0x2080e0);
    X11TestWindow right(400, 0, 400, 600, 0xe04020);
    left.warpPointer(799, 599);
    const auto monitors = listMonitors(*desktop);
    ASSERT_EQ(monitors.size(), 2u);
    ASSERT_EQ(monitors[1].device, "RIGHT");

    const auto main = testing::decodeDataUrl(monitorThumbnail(*grabbers, monitors[0].monitor, 240));
    ASSERT_EQ(main.width, 240);
    // 400 × 600 at a width of 240 gives 600 * 240 / 400 = 360. The sampled point (120, 180) is the
    // middle of the half.
    EXPECT_EQ(main.height, 360);
    EXPECT_TRUE(near(main.rgb(120, 180), 0x2080e0));
    const auto other = testing::decodeDataUrl(monitorThumbnail(*grabbers, monitors[1].monitor, 240));
    ASSERT_EQ(other.width, 240);
    EXPECT_TRUE(near(other.rgb(120, 180), 0xe04020));
}

TEST_F(ShareX11Test, WindowThumbnailShowsTheWindowEvenUnderAnother) {
    X11TestWindow shared(100, 100, 300, 200, 0x30c050, "Shared");
    X11TestWindow above(150, 150, 100, 100, 0x101010, "Above");
    shared.warpPointer(799, 599);
    const auto picture = testing::decodeDataUrl(windowThumbnail(*desktop, *grabbers, shared.handle(), 240));
    ASSERT_EQ(picture.width, 240);
    EXPECT_EQ(picture.height, 160);
    // The scale is 240 / 300 = 0.8, so (80, 80) is (100, 100) in the window and (200, 200) on the
    // screen, inside the upper window. (200, 140) maps to (350, 275), outside it.
    EXPECT_TRUE(near(picture.rgb(80, 80), 0x30c050)) << "where the window above covers it on the screen";
    EXPECT_TRUE(near(picture.rgb(200, 140), 0x30c050));

    // Gone windows have no picture.
    const platform::WindowHandle handle = shared.handle();
    shared.destroy();
    EXPECT_EQ(windowThumbnail(*desktop, *grabbers, handle, 240), "");
}

}  // namespace
}  // namespace kavri_host
