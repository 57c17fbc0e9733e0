/*
 * Checks the control banner without a display: the geometry functions are called directly, and
 * ControlBanner runs against a fake screen and window. The banner takes work area, density and
 * window from FakeScreen, and FakeWindow records each call and the last values in the State that
 * the screen owns. Tests read that State and also call the click handler stored in it, so a click
 * enters the banner through the same callback a real window would be given.
 */
#include "tray/control_banner.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavri_host {
namespace {

struct FakeWindow : BannerWindow {
    struct State {
        std::vector<std::string> calls;
        std::string text;
        bool visible = false;
        BannerLayout layout;
        std::function<void(int, int)> click;
    };
    // The window only borrows the State, so what it recorded stays readable after the banner has
    // dropped the window, for as long as the screen lives.
    explicit FakeWindow(State& state) : state(state) {}
    void place(const BannerLayout& layout) override {
        state.layout = layout;
        state.calls.push_back("place");
    }
    void setText(const std::string& text) override {
        state.text = text;
        state.calls.push_back("text");
    }
    void setVisible(bool visible) override {
        state.visible = visible;
        state.calls.push_back(visible ? "show" : "hide");
    }
    State& state;
};

struct FakeScreen : BannerScreen {
    std::optional<BannerBox> primaryWorkArea() override { return workArea; }
    int dpi() override { return dpiValue; }
    std::unique_ptr<BannerWindow> createWindow(std::function<void(int, int)> onClick) override {
        ++attempts;
        if (failCreation) return nullptr;
        window.click = std::move(onClick);
        return std::make_unique<FakeWindow>(window);
    }
    std::optional<BannerBox> workArea = BannerBox{0, 30, 1920, 1050};
    int dpiValue = 96;
    bool failCreation = false;
    int attempts = 0;
    FakeWindow::State window;
};

TEST(BannerLayoutTest, ScalesWithTheDensityAndCentresBelowTheWorkAreaTop) {
    struct Case {
        int dpi;
        BannerBox window;
        BannerBox stop;
        int textPixels;
    };
    const BannerBox work{100, 40, 1920, 1000};
    // Sizes scale with dpi / 96 and the window is centred on the work area, including its offset.
    // At 144 the width is 560 * 1.5 = 840, so x = 100 + (1920 - 840) / 2 = 640 and y = 40 + 12 *
    // 1.5 = 58. The text height at 192 is 27, not 2 * 13, so it must not be scaled from the
    // rounded value for 96.
    for (const Case& c : {Case{96, {780, 52, 560, 48}, {480, 6, 72, 36}, 13},
                          Case{144, {640, 58, 840, 72}, {720, 9, 108, 54}, 20},
                          Case{192, {500, 64, 1120, 96}, {960, 12, 144, 72}, 27}}) {
        const BannerLayout layout = bannerLayout(work, c.dpi);
        EXPECT_EQ(layout.window, c.window) << c.dpi;
        EXPECT_EQ(layout.stop, c.stop) << c.dpi;
        EXPECT_EQ(layout.textPixels, c.textPixels) << c.dpi;
        // The main text ends before the hint, the hint before the button.
        EXPECT_LE(layout.text.x + layout.text.width, layout.hint.x) << c.dpi;
        EXPECT_LE(layout.hint.x + layout.hint.width, layout.stop.x) << c.dpi;
    }
}

TEST(BannerLayoutTest, ReadsXftDpiFromTheResourceDatabase) {
    // A missing, non-numeric or zero value falls back to 96, a fraction becomes a whole number,
    // the last of several entries wins, and a line starting with an exclamation mark is a comment.
    for (const auto& [resources, dpi] : std::vector<std::pair<std::string, int>>{
             {"", 96},
             {"Xft.dpi:\t144\n", 144},
             {"Xcursor.size:\t24\nXft.dpi:\t120.4\nXft.antialias:\t1\n", 120},
             {"Xft.dpi:\tlarge\n", 96},
             {"Xft.dpi:\t0\n", 96},
             {"Xft.dpi:\t96\nXft.dpi:\t192\n", 192},
             {"!Xft.dpi:\t144\n", 96},
         })
        EXPECT_EQ(xftDpi(resources), dpi) << resources;
}

TEST(BannerLayoutTest, ShapeHasFullyRoundEnds) {
    const auto rows = pillShape(560, 48);
    ASSERT_EQ(rows.size(), 48u);
    // The middle rows span the whole width, the top and bottom rows are cut by about the radius.
    EXPECT_EQ(rows[24].x, 0);
    EXPECT_EQ(rows[24].width, 560);
    // With a radius of 24, the middle of the top row lies 23.5 above the centre, where the half
    // circle reaches about 4.9 to each side. The row then starts near x = 19, and the bound leaves
    // room for rounding.
    EXPECT_GE(rows[0].x, 16);
    EXPECT_EQ(rows[0].x, rows[47].x);
    for (size_t y = 1; y < 24; ++y) EXPECT_LE(rows[y].x, rows[y - 1].x) << y;
}

TEST(ControlBannerTest, ShowsTheNameAndChangesItWithoutShowingAgain) {
    auto screen = std::make_shared<FakeScreen>();
    ControlBanner banner([] {}, screen);
    banner.show(true, "");
    EXPECT_EQ(screen->window.text, "Your phone is controlling this PC");
    EXPECT_TRUE(screen->window.visible);
    EXPECT_EQ(screen->window.layout.window, (BannerBox{680, 42, 560, 48}));

    screen->window.calls.clear();
    banner.show(true, "Pixel 8");
    EXPECT_EQ(screen->window.text, "Pixel 8 is controlling this PC");
    // Comparing the whole list shows that a new name causes neither a place nor a second show.
    EXPECT_EQ(screen->window.calls, std::vector<std::string>{"text"});

    banner.show(false, "Pixel 8");
    EXPECT_FALSE(screen->window.visible);
    banner.show(false, "");
    EXPECT_EQ(screen->attempts, 1);
}

TEST(ControlBannerTest, ShowingAgainTakesTheDensityOfThatMoment) {
    auto screen = std::make_shared<FakeScreen>();
    ControlBanner banner([] {}, screen);
    banner.show(true, "a");
    banner.show(false, "a");
    // Both values change while the banner is hidden, so the next show has to ask the screen again
    // instead of reusing the layout of the first one.
    screen->dpiValue = 144;
    screen->workArea = BannerBox{0, 0, 1920, 1080};
    banner.show(true, "a");
    EXPECT_EQ(screen->window.layout.window, (BannerBox{540, 18, 840, 72}));
    EXPECT_EQ(screen->attempts, 1);  // the one window is reused
}

TEST(ControlBannerTest, RetriesTheWindowWhileItShouldShowAndLogsTheFailureOnce) {
    testing::LogCapture log;
    auto screen = std::make_shared<FakeScreen>();
    screen->failCreation = true;
    ControlBanner banner([] {}, screen);
    banner.show(true, "a");
    banner.show(true, "a");
    EXPECT_EQ(screen->attempts, 2);
    EXPECT_FALSE(banner.showing());
    screen->workArea.reset();  // no screen at all: nothing to try
    banner.show(true, "a");
    EXPECT_EQ(screen->attempts, 2);
    screen->workArea = BannerBox{0, 0, 1280, 720};
    screen->failCreation = false;
    banner.show(true, "a");
    EXPECT_TRUE(banner.showing());
    EXPECT_TRUE(screen->window.visible);
    EXPECT_EQ(screen->window.text, "a is controlling this PC");
    int failures = 0;
    // Each comparison adds 0 or 1. Two attempts have failed by now, but the message may appear
    // only once.
    for (const auto& line : log.lines()) failures += line == "tray: could not create the control banner";
    EXPECT_EQ(failures, 1);
    // Hidden: no more attempts.
    banner.show(false, "a");
    screen->failCreation = true;
    banner.show(false, "a");
    EXPECT_EQ(screen->attempts, 3);
}

TEST(ControlBannerTest, OnlyAClickOnStopStops) {
    auto screen = std::make_shared<FakeScreen>();
    int stops = 0;
    ControlBanner banner([&] { ++stops; }, screen);
    banner.show(true, "a");
    const BannerBox stop = banner.layout().stop;
    // Clicks use window coordinates, like the layout. This one is a single pixel left of the
    // button, the next one far away from it.
    screen->window.click(stop.x - 1, stop.y + 5);
    screen->window.click(20, 24);
    EXPECT_EQ(stops, 0);
    screen->window.click(stop.x + stop.width / 2, stop.y + stop.height / 2);
    EXPECT_EQ(stops, 1);
    // A click that arrives after the banner was hidden does nothing.
    banner.show(false, "");
    screen->window.click(stop.x + 1, stop.y + 1);
    EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace kavri_host
