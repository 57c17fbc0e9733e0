/*
 * Runs the listing, thumbnail, grabbing and capture code against the real desktop, using windows
 * of known place and colour as the reference. Each test starts with a green window on screen and
 * the pointer parked in the corner; some add windows that cover it or that must not be listed.
 * Handles from the listing feed the thumbnails and grabbers, whose pixels are then compared with
 * the known colours. The test windows belong to the test's thread, so waits go through pumpUntil
 * rather than a plain sleep.
 */
#include "media/capture.h"
#include "media/share_listing.h"
#include "platform/desktop.h"
#include "platform/screen_grabber.h"
#include "platform/windows/win_handles.h"
#include "windows/test_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace kavri_host {
namespace {

using windows_test::closeColour;
using windows_test::decodeJpegDataUrl;
using windows_test::pumpUntil;
using windows_test::TestWindow;

// Grabs are compared with these colours exactly, thumbnails only through closeColour, because JPEG
// is lossy.
constexpr COLORREF kGreen = RGB(30, 160, 90);
constexpr COLORREF kOrange = RGB(230, 120, 20);

platform::WindowHandle handleOf(const TestWindow& window) {
    return reinterpret_cast<platform::WindowHandle>(window.handle());
}

// Pixels are four bytes with blue first, so the bytes are swapped into RGB's order. Rows lie
// rowPitch bytes apart, which need not equal width * 4. The caller keeps x and y inside the
// picture.
COLORREF pixelOf(const platform::GrabbedPicture& picture, int x, int y) {
    const uint8_t* pixel = picture.pixels + y * picture.rowPitch + x * 4;
    return RGB(pixel[2], pixel[1], pixel[0]);
}

class WindowsDesktop : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(green_.handle(), nullptr);
        // The pointer is drawn into grabs: keep it off the sampled pixels.
        SetCursorPos(0, 0);
    }

    std::unique_ptr<platform::Desktop> desktop_ = platform::openDesktop();
    std::shared_ptr<platform::ScreenGrabberFactory> grabbers_ = platform::makeScreenGrabberFactory();
    // Covers x 200 to 499 and y 150 to 349, so 300 x 200 pixels; the sample points and expected
    // sizes in the tests are derived from this rectangle.
    TestWindow green_{TestWindow::Options{.rect = {200, 150, 500, 350}, .colour = kGreen, .title = L"Kavri share me"}};
};

// Needs a machine with exactly one monitor.
TEST_F(WindowsDesktop, ListsTheMonitorAsTheOnlyEntireScreen) {
    const auto monitors = listMonitors(*desktop_);
    ASSERT_EQ(monitors.size(), 1u);
    const MonitorSource& monitor = monitors.front();
    EXPECT_TRUE(monitor.monitor.primary);
    EXPECT_EQ(monitor.monitor.id, reinterpret_cast<uint64_t>(windows_test::primaryMonitor()));
    EXPECT_EQ(monitor.monitor.rect,
              (platform::Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
    EXPECT_EQ(monitor.id, "screen");
    EXPECT_EQ(monitor.label, "Entire screen");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(monitor.device.rfind("\\\\.\\DISPLAY", 0), 0u) << monitor.device;
    ASSERT_TRUE(findMonitorByDevice(*desktop_, monitor.device));
}

// Each extra window has one trait that keeps it off the list: the tool style, an owner, an empty
// title, or a style without WS_VISIBLE.
TEST_F(WindowsDesktop, ListsOnlyTheWindowsAUserWouldPick) {
    TestWindow tool({.rect = {0, 0, 50, 50}, .title = L"Kavri tool", .exStyle = WS_EX_TOOLWINDOW});
    TestWindow owned({.rect = {0, 0, 50, 50}, .title = L"Kavri owned", .owner = green_.handle()});
    TestWindow untitled({.rect = {0, 0, 50, 50}, .title = L""});
    TestWindow hidden({.rect = {0, 0, 50, 50}, .title = L"Kavri hidden", .style = WS_POPUP});

    const auto windows = listWindows(*desktop_, 0);
    const auto listed = [&](const TestWindow& window) {
        return std::any_of(windows.begin(), windows.end(), [&](const WindowSource& w) { return w.handle == handleOf(window); });
    };
    EXPECT_TRUE(listed(green_));
    for (const TestWindow* left : {&tool, &owned, &untitled, &hidden}) EXPECT_FALSE(listed(*left));
    // The second argument names a window to leave out, here the green one that was listed above.
    for (const auto& window : listWindows(*desktop_, handleOf(green_))) EXPECT_NE(window.handle, handleOf(green_));

    // The executable's name is matched without regard to case, and the result carries the name as
    // the system spells it.
    const auto found = findWindow(*desktop_, "Kavri share me", "DESKTOP_TESTS.EXE", 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->handle, handleOf(green_));
    EXPECT_EQ(found->executable, "desktop_tests.exe");
    EXPECT_FALSE(found->minimized);
}

TEST_F(WindowsDesktop, ThumbnailsShowTheSourceScaledDownAndNothingForAMinimisedWindow) {
    const auto monitor = listMonitors(*desktop_).front();
    const auto screen = decodeJpegDataUrl(monitorThumbnail(*grabbers_, monitor.monitor, 240));
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 240);
    // The height follows from the aspect ratio in whole numbers: a 1920 x 1080 screen gives 1080 *
    // 240 / 1920 = 135.
    EXPECT_EQ(screen->height, monitor.monitor.rect.height * 240 / monitor.monitor.rect.width);
    const double scale = 240.0 / monitor.monitor.rect.width;
    // (350, 250) is the centre of the green window. On a screen 1920 wide the scale is 0.125, so
    // the sampled thumbnail pixel is (43, 31).
    EXPECT_TRUE(closeColour(screen->at(static_cast<int>(350 * scale), static_cast<int>(250 * scale)), kGreen));

    const auto window = decodeJpegDataUrl(windowThumbnail(*desktop_, *grabbers_, handleOf(green_), 240));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 240);
    // 200 * 240 / 300 = 160.
    EXPECT_EQ(window->height, 160);
    EXPECT_TRUE(closeColour(window->at(120, 80), kGreen));

    ShowWindow(green_.handle(), SW_MINIMIZE);
    ASSERT_TRUE(pumpUntil([&] { return desktop_->isMinimized(handleOf(green_)); }));
    EXPECT_EQ(windowThumbnail(*desktop_, *grabbers_, handleOf(green_), 240), "");
    // A minimised window has no thumbnail but can still be found, and activating it brings it
    // back.
    EXPECT_TRUE(findWindow(*desktop_, "Kavri share me", "", 0)->minimized);
    ASSERT_TRUE(desktop_->activate(handleOf(green_)));
    EXPECT_TRUE(pumpUntil([&] { return !desktop_->isMinimized(handleOf(green_)); }));
}

// A window half covered by another: the screen shows the cover, the window's own grab its colour.
TEST_F(WindowsDesktop, GdiGrabsShowTheKnownColours) {
    // The cover lies over the green window's right half, x 350 to 499. It is held in an optional
    // so that it can be destroyed in the middle of the test.
    std::optional<TestWindow> cover(std::in_place, TestWindow::Options{.rect = {350, 150, 500, 350}, .colour = kOrange, .title = L"Kavri cover"});
    // The condition is never true, so this simply handles messages for 200 ms, which gives both
    // windows time to paint before the screen is grabbed.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));

    auto monitor = grabbers_->forMonitor(listMonitors(*desktop_).front().monitor);
    ASSERT_NE(monitor, nullptr);
    const auto size = monitor->sourceSize();
    ASSERT_TRUE(size);
    // Grabbed at full size, so picture coordinates equal screen coordinates and no scaling blends
    // the colours.
    const auto screen = monitor->grab(size->width, size->height);
    ASSERT_TRUE(screen);
    EXPECT_EQ(pixelOf(*screen, 250, 250), kGreen);
    EXPECT_EQ(pixelOf(*screen, 450, 250), kOrange);

    // The pointer is drawn in with its tip on its place: an outline, white inside.
    SetCursorPos(250, 200);
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    ASSERT_TRUE(pumpUntil([] {
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        return GetCursorInfo(&cursor) && cursor.hCursor != nullptr && (cursor.flags & CURSOR_SHOWING) != 0;
    }));
    const auto pointed = monitor->grab(size->width, size->height);
    ASSERT_TRUE(pointed);
    // The tip changes its own pixel and (252, 206) falls in the arrow's white inside, while (249,
    // 200), just left of the tip, stays green. A pointer drawn without allowing for its hot spot
    // would miss these places.
    EXPECT_NE(pixelOf(*pointed, 250, 200), kGreen);
    EXPECT_EQ(pixelOf(*pointed, 252, 206), RGB(255, 255, 255));
    EXPECT_EQ(pixelOf(*pointed, 249, 200), kGreen);
    EXPECT_EQ(pixelOf(*pointed, 250, 250), kGreen);
    SetCursorPos(0, 0);

    auto window = grabbers_->forWindow(handleOf(green_));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->sourceSize(), (platform::PictureSize{300, 200}));
    const auto own = window->grab(300, 200);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->width, 300);
    EXPECT_EQ(pixelOf(*own, 50, 100), kGreen);
    // Window coordinates (250, 100) are screen coordinates (450, 250), the very point that showed
    // orange in the screen grab.
    EXPECT_EQ(pixelOf(*own, 250, 100), kGreen);

    // The handle is copied out first, since the optional is empty after the reset.
    const auto closed = reinterpret_cast<platform::WindowHandle>(cover->handle());
    cover.reset();
    EXPECT_EQ(grabbers_->forWindow(closed), nullptr);
}

// The capture loop on the Windows grabbers: the window's pictures arrive on the capture's thread
// until the window closes, and then the capture ends.
TEST_F(WindowsDesktop, CaptureDeliversTheWindowsPicturesUntilItCloses) {
    std::optional<TestWindow> shared(std::in_place, TestWindow::Options{.rect = {600, 100, 760, 220}, .colour = kOrange,
                                                                       .title = L"Kavri captured"});
    std::mutex mutex;
    int frames = 0;
    int width = 0;
    int height = 0;
    COLORREF centre = 0;
    // Declared after the variables its callback writes to, so they outlive it.
    Capture capture(grabbers_);
    ASSERT_TRUE(capture.startWindow(reinterpret_cast<platform::WindowHandle>(shared->handle()),
                                    [&](const uint8_t* pixels, int rowPitch, int w, int h) {
                                        // The callback and the test run on different threads, so
                                        // the mutex guards the count, the size and the colour
                                        // together.
                                        std::lock_guard lock(mutex);
                                        ++frames;
                                        width = w;
                                        height = h;
                                        const uint8_t* pixel = pixels + (h / 2) * rowPitch + (w / 2) * 4;
                                        centre = RGB(pixel[2], pixel[1], pixel[0]);
                                    }));
    // The window draws itself on this thread when the capture asks: keep its messages flowing.
    ASSERT_TRUE(pumpUntil([&] {
        // Held for one look only; keeping it while messages are pumped would block the callback
        // that raises the count.
        std::lock_guard lock(mutex);
        return frames > 0;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 120);
        EXPECT_EQ(centre, kOrange);
    }
    // Destroying the window is the only signal given here; no call tells the capture to stop.
    shared.reset();
    EXPECT_TRUE(pumpUntil([&] { return capture.ended(); }));
}

}  // namespace
}  // namespace kavri_host
