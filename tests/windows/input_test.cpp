#include "control/input_injector.h"
#include "platform/windows/windows_platform.h"
#include "windows/test_window.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using windows_test::pumpUntil;
using windows_test::TestWindow;

// The whole chain on the real desktop: a pointer message aimed at the shared area becomes SendInput
// records with absolute virtual-desktop coordinates, and the system puts the pointer on exactly the
// aimed pixel and the click into the window under it.
class SendInputAim : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(window_.handle(), nullptr); }
    void TearDown() override { injector_.releaseAll(); }

    POINT cursor() {
        POINT point{};
        GetCursorPos(&point);
        return point;
    }

    std::unique_ptr<platform::InputDevice> device_ = platform::windows::makeInputDevice();
    InputInjector injector_{*device_};
    // 301 x 201 pixels, so that the window's normalised halves land on whole pixels.
    TestWindow window_{TestWindow::Options{.rect = {200, 150, 501, 351}}};
};

TEST_F(SendInputAim, ClicksLandOnTheAimedPixelOfAMonitorOrAWindow) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    struct Case {
        bool wholeMonitor;
        double x, y;
        int button;
        UINT pressed;
        POINT screen;  // where it must land
    };
    const Case cases[] = {
        // Whole monitor: a point inside the window, and the monitor's own corner pixels do not matter
        // here; what matters is that the aimed screen pixel is hit exactly.
        {true, 260.0 / (width - 1), 190.0 / (height - 1), 0, WM_LBUTTONDOWN, {260, 190}},
        {true, 500.0 / (width - 1), 350.0 / (height - 1), 2, WM_RBUTTONDOWN, {500, 350}},
        // The window shared: normalised over its own frame.
        {false, 0.5, 0.5, 0, WM_LBUTTONDOWN, {350, 250}},
        {false, 0.0, 0.0, 1, WM_MBUTTONDOWN, {200, 150}},
        {false, 1.4, -0.2, 0, WM_LBUTTONDOWN, {500, 150}},  // clamped to the frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "aimed at " << c.screen.x << "," << c.screen.y);
        if (c.wholeMonitor) {
            injector_.setTargetWindow(0);
            injector_.setTargetMonitor(reinterpret_cast<platform::MonitorHandle>(windows_test::primaryMonitor()));
        } else {
            injector_.setTargetMonitor(0);
            injector_.setTargetWindow(reinterpret_cast<platform::WindowHandle>(window_.handle()));
        }
        const std::size_t before = window_.presses().size();
        injector_.handle({{"t", "click"}, {"x", c.x}, {"y", c.y}, {"b", c.button}});
        injector_.waitIdle();
        ASSERT_TRUE(pumpUntil([&] { return window_.presses().size() > before; }));
        const POINT now = cursor();
        EXPECT_EQ(now.x, c.screen.x);
        EXPECT_EQ(now.y, c.screen.y);
        const auto& press = window_.presses().back();
        EXPECT_EQ(press.message, c.pressed);
        EXPECT_EQ(press.client.x, c.screen.x - 200);
        EXPECT_EQ(press.client.y, c.screen.y - 150);
    }
}

TEST_F(SendInputAim, PointerReportFollowsTheRealPointer) {
    injector_.setTargetWindow(reinterpret_cast<platform::WindowHandle>(window_.handle()));
    injector_.handle({{"t", "move"}, {"x", 0.25}, {"y", 0.75}});
    injector_.waitIdle();
    ASSERT_TRUE(pumpUntil([&] { return cursor().x == 275 && cursor().y == 300; }));
    const PointerPosition inside = injector_.pointerPosition();
    EXPECT_TRUE(inside.on);
    EXPECT_DOUBLE_EQ(inside.x, 0.25);
    EXPECT_DOUBLE_EQ(inside.y, 0.75);

    SetCursorPos(100, 100);
    ASSERT_TRUE(pumpUntil([&] { return cursor().x == 100; }));
    EXPECT_FALSE(injector_.pointerPosition().on);
}

TEST_F(SendInputAim, TextArrivesAsUnicodeCharactersInTheFocusedWindow) {
    SetForegroundWindow(window_.handle());
    SetFocus(window_.handle());
    ASSERT_TRUE(pumpUntil([&] { return GetFocus() == window_.handle(); }));
    // A character outside the basic plane travels as its two surrogate units.
    injector_.handle({{"t", "text"}, {"s", "h\xC3\xA9 \xF0\x9F\x98\x80"}});
    injector_.waitIdle();
    const std::wstring expected = L"h\u00e9 \U0001F600";
    EXPECT_TRUE(pumpUntil([&] { return window_.typed().size() >= expected.size(); }));
    EXPECT_EQ(window_.typed(), expected);
}

}  // namespace
}  // namespace kavri_host
