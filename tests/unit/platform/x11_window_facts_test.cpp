// What the desktop tells about windows on a real X server: the facts the sharing list filters on.
#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "support/child_process.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>

namespace kavri_host {
namespace {

using testing::eventually;

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// Null means the handle is not listed.
const platform::WindowInfo* find(const std::vector<platform::WindowInfo>& windows, uint64_t handle) {
    for (const auto& info : windows)
        if (info.handle == handle) return &info;
    return nullptr;
}

TEST(X11WindowFacts, OwnerToolProgramMinimiseAndActivation) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    testing::X11TestWindow main(10, 10, 200, 100, 0xff0000, "Main");
    testing::X11TestWindow dialog(50, 50, 100, 50, 0x00ff00, "Dialog");
    testing::X11TestWindow palette(300, 50, 100, 50, 0x0000ff, "Palette");
    Display* d = XOpenDisplay(nullptr);
    // The transient hint is what should make the dialog count as owned by the main window.
    XSetTransientForHint(d, dialog.handle(), main.handle());
    const Atom state = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    // Xlib takes format 32 data as an array of longs, which is the size of an Atom, so the address
    // of the variable can be passed as it is.
    XChangeProperty(d, palette.handle(), XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&state), 1);
    // The hints must be at the server before the desktop lists the windows, since requests
    // otherwise wait in this connection's buffer.
    XSync(d, False);

    auto desktop = platform::openDesktop();
    ASSERT_TRUE(desktop);
    const auto windows = desktop->windows();
    const auto* mainInfo = find(windows, main.handle());
    ASSERT_NE(mainInfo, nullptr);
    EXPECT_FALSE(mainInfo->owned || mainInfo->tool || mainInfo->minimized || mainInfo->cloaked);
    // The test windows belong to this process, so the expected name is that of the running test
    // binary.
    EXPECT_EQ(mainInfo->executable, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    ASSERT_NE(find(windows, dialog.handle()), nullptr);
    EXPECT_TRUE(find(windows, dialog.handle())->owned);
    ASSERT_NE(find(windows, palette.handle()), nullptr);
    EXPECT_TRUE(find(windows, palette.handle())->tool);

    // Without a window manager, minimising is unmapping, and activation maps it again.
    XUnmapWindow(d, main.handle());
    XSync(d, False);
    EXPECT_TRUE(desktop->isMinimized(main.handle()));
    EXPECT_TRUE(desktop->activate(main.handle()));
    EXPECT_TRUE(eventually([&] { return !desktop->isMinimized(main.handle()); }, std::chrono::seconds(2)));
    // A handle that belongs to no window makes activation report failure.
    EXPECT_FALSE(desktop->activate(0x7ffffff));
    XCloseDisplay(d);
}

}  // namespace
}  // namespace kavri_host
