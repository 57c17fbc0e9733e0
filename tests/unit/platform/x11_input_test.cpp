// Synthetic input on a real X server: the pointer lands on the aimed pixel, and typed text arrives
// as exactly the characters sent.
#include <gtest/gtest.h>

#include "control/input_injector.h"
#include "platform/input.h"
#include "platform/linux/x11_input.h"
#include "support/child_process.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavri_host {
namespace {

using nlohmann::json;
using testing::eventually;

TEST(AbsoluteCoordinates, EveryPixelRoundTripsOnCommonDesktopWidths) {
    for (const int32_t size : {1, 2, 3, 768, 1080, 1366, 1920, 2560, 3840, 5120, 7680, 15360, 65536}) {
        for (const int32_t origin : {0, -1920}) {
            for (int32_t pixel = origin; pixel < origin + size; ++pixel) {
                const int32_t absolute = platform::absoluteFromPixel(pixel, origin, size);
                ASSERT_GE(absolute, 0);
                ASSERT_LE(absolute, 65535);
                ASSERT_EQ(origin + platform::pixelFromAbsolute(absolute, size), pixel) << "size " << size;
            }
        }
    }
}

// A focused window on its own connection that records, as it happens, what a real client sees.
class KeyboardClient {
public:
    KeyboardClient() : display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0xffffff);
        XSelectInput(display_, window_, KeyPressMask | ButtonPressMask | ExposureMask);
        XMapRaised(display_, window_);
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { readEvents(); });
    }
    ~KeyboardClient() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

    std::vector<KeySym> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::vector<std::pair<unsigned, std::pair<int, int>>> buttons() {
        std::lock_guard lock(mutex_);
        return buttons_;
    }

private:
    void readEvents() {
        while (!stop_) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
                std::lock_guard lock(mutex_);
                if (event.type == KeyPress) {
                    char text[16];
                    KeySym keysym = NoSymbol;
                    XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
                    // Shift held for a capital is part of typing it, not a key of its own.
                    if (!IsModifierKey(keysym) || event.xkey.send_event) keys_.push_back(keysym);
                }
                if (event.type == ButtonPress)
                    buttons_.push_back({event.xbutton.button, {event.xbutton.x_root, event.xbutton.y_root}});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Display* display_;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<KeySym> keys_;
    std::vector<std::pair<unsigned, std::pair<int, int>>> buttons_;
    std::thread thread_;
};

Atom monitorAtom(const char* name) {
    Display* display = XOpenDisplay(nullptr);
    const Atom atom = XInternAtom(display, name, False);
    XCloseDisplay(display);
    return atom;
}

platform::ScreenPoint pointer() {
    Display* display = XOpenDisplay(nullptr);
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(display);
    return {x, y};
}

TEST(X11Input, PointerLandsOnTheAimedPixelOfEachMonitor) {
    testing::Xvfb xvfb("3840x1080x24");
    ASSERT_TRUE(xvfb.ready());
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "*LEFT", "1920/508x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"/usr/bin/xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}), 0);
    auto device = platform::makeX11InputDevice();
    ASSERT_TRUE(device);
    InputInjector injector(*device);
    KeyboardClient client;

    for (const char* monitor : {"LEFT", "RIGHT"}) {
        injector.setTargetMonitor(monitorAtom(monitor));
        const int left = std::string(monitor) == "LEFT" ? 0 : 1920;
        for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {1, 1}, {0.5, 0.5}, {0.123, 0.987}, {1, 0}}) {
            injector.handle({{"t", "move"}, {"x", x}, {"y", y}});
            const platform::ScreenPoint aimed{left + static_cast<int32_t>(std::lround(1919 * x)),
                                              static_cast<int32_t>(std::lround(1079 * y))};
            EXPECT_TRUE(eventually([&] { return pointer() == aimed; }, std::chrono::seconds(2)))
                << monitor << " " << x << "," << y << " landed at " << pointer().x << "," << pointer().y;
        }
    }

    // Clicks and the wheel arrive as buttons where the phone aimed; wheel remainders carry over.
    injector.setTargetMonitor(monitorAtom("LEFT"));
    injector.handle({{"t", "click"}, {"x", 100.0 / 1919}, {"y", 50.0 / 1079}, {"b", 2}});
    injector.handle({{"t", "wheel"}, {"x", 100.0 / 1919}, {"y", 50.0 / 1079}, {"dy", -250}});
    injector.handle({{"t", "wheel"}, {"x", 100.0 / 1919}, {"y", 50.0 / 1079}, {"dy", -50}});
    ASSERT_TRUE(eventually([&] { return client.buttons().size() == 4; }, std::chrono::seconds(3)));
    const auto buttons = client.buttons();
    EXPECT_EQ(buttons[0], (std::pair<unsigned, std::pair<int, int>>{3, {100, 50}}));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(buttons[i].first, 4u);
}

std::string utf8Of(const std::u32string& text) {
    std::string utf8;
    for (const char32_t c : text) {
        if (c < 0x80) utf8 += static_cast<char>(c);
        else if (c < 0x800) utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
            utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        else
            utf8 += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return utf8;
}

uint32_t codepointOf(KeySym keysym) {
    if (keysym == XK_Return) return '\n';
    return xkb_keysym_to_utf32(keysym);
}

// A focused client on a private X server, and the injector typing into it.
class X11Typing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb.ready()); }
    // After the test has set the keyboard up: the device learns it as it starts.
    void start() {
        device = platform::makeX11InputDevice();
        ASSERT_TRUE(device);
        injector = std::make_unique<InputInjector>(*device);
        client = std::make_unique<KeyboardClient>();
    }
    // Types the text and waits until the client has had that many characters (or the time is up).
    std::u32string typed(const std::u32string& text, std::optional<size_t> arriving = std::nullopt) {
        const size_t before = client->keys().size();
        injector->handle({{"t", "text"}, {"s", utf8Of(text)}});
        injector->waitIdle();
        eventually([&] { return client->keys().size() >= before + arriving.value_or(text.size()); },
                   std::chrono::seconds(3));
        std::u32string received;
        const auto keys = client->keys();
        for (size_t i = before; i < keys.size(); ++i) received += static_cast<char32_t>(codepointOf(keys[i]));
        return received;
    }

    testing::Xvfb xvfb;
    std::unique_ptr<platform::InputDevice> device;
    std::unique_ptr<InputInjector> injector;
    std::unique_ptr<KeyboardClient> client;
};

TEST_F(X11Typing, TypedTextArrivesAsExactlyTheCharactersSent) {
    start();

    // More distinct characters than the keyboard has spare keys, so several keymap batches run.
    const std::u32string text = U"Hello, Wörld! ✓ 日本語 😀🎉 ĀāĂ\nabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    injector->handle({{"t", "text"}, {"s", utf8Of(text)}});
    ASSERT_TRUE(eventually([&] { return client->keys().size() >= text.size(); }, std::chrono::seconds(5)));
    std::u32string received;
    for (const KeySym keysym : client->keys()) received += static_cast<char32_t>(codepointOf(keysym));
    EXPECT_TRUE(received == text) << "received " << received.size() << " of " << text.size();

    // Keys by their physical code, including one the layout lacks.
    const size_t before = client->keys().size();
    for (const char* code : {"KeyA", "F13", "Digit7"}) {
        injector->handle({{"t", "key"}, {"code", code}, {"down", true}});
        injector->handle({{"t", "key"}, {"code", code}, {"down", false}});
    }
    ASSERT_TRUE(eventually([&] { return client->keys().size() == before + 3; }, std::chrono::seconds(3)));
    const auto keys = client->keys();
    EXPECT_EQ(keys[before], static_cast<KeySym>(XK_a));
    EXPECT_EQ(keys[before + 1], static_cast<KeySym>(XK_F13));
    EXPECT_EQ(keys[before + 2], static_cast<KeySym>(XK_7));

    // Text counts with the modifiers the phone holds: with Shift held it still arrives as sent,
    // and again once Shift is let go.
    injector->handle({{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}});
    injector->handle({{"t", "text"}, {"s", "ab1;A"}});
    injector->waitIdle();  // a release-all drops what still waits
    injector->handle({{"t", "release-all"}});
    injector->handle({{"t", "text"}, {"s", "ab1;A"}});
    ASSERT_TRUE(eventually([&] { return client->keys().size() == before + 13; }, std::chrono::seconds(3)));
    const auto typed = client->keys();
    const std::vector<KeySym> expected{XK_a, XK_b, XK_1, XK_semicolon, XK_A};
    EXPECT_EQ(std::vector<KeySym>(typed.begin() + before + 3, typed.begin() + before + 8), expected) << "with Shift held";
    EXPECT_EQ(std::vector<KeySym>(typed.begin() + before + 8, typed.end()), expected) << "after it";
}

// Switches the keyboard to a layout group, as the user's layout switcher does.
void lockGroup(int group) {
    Display* display = XOpenDisplay(nullptr);
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    XCloseDisplay(display);
    ASSERT_EQ(state.group, group);
}

// Gives every key without symbols one, as a keyboard with every key in use has.
void takeEverySpareKey() {
    Display* display = XOpenDisplay(nullptr);
    int first = 0, last = 0, perKeycode = 0;
    XDisplayKeycodes(display, &first, &last);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKeycode);
    int taken = 0;
    for (int keycode = first; keycode <= last; ++keycode) {
        bool empty = true;
        for (int k = 0; k < perKeycode; ++k) empty = empty && map[(keycode - first) * perKeycode + k] == NoSymbol;
        KeySym used = XK_F35;
        if (!empty) continue;
        XChangeKeyboardMapping(display, keycode, 1, &used, 1);
        ++taken;
    }
    XFree(map);
    XSync(display, False);
    XCloseDisplay(display);
    ASSERT_GT(taken, 0);
}

TEST_F(X11Typing, TextComesOutAsSentInTheSecondLayoutGroup) {
    ASSERT_EQ(xvfb.run({"/usr/bin/setxkbmap", "-layout", "us,ru"}), 0);
    start();
    lockGroup(1);
    const std::u32string text = U"Hello, World! ab1; Привет, мир. ✓";
    EXPECT_EQ(utf8Of(typed(text)), utf8Of(text));
}

TEST_F(X11Typing, WithoutSpareKeysTheLayoutKeysStillTypeWhatTheyHave) {
    ASSERT_EQ(xvfb.run({"/usr/bin/setxkbmap", "-layout", "us,ru"}), 0);
    takeEverySpareKey();
    start();
    const std::u32string latin = U"Hello, World! (ab1;~\"x\")";
    EXPECT_EQ(utf8Of(typed(latin)), utf8Of(latin));
    lockGroup(1);
    const std::u32string cyrillic = U"Привет, МИР 1.";
    EXPECT_EQ(utf8Of(typed(cyrillic)), utf8Of(cyrillic));
    // What no key of the group gives is left out, and the rest still arrives.
    EXPECT_EQ(utf8Of(typed(U"✓ab ёж", 3)), " ёж");
}

// Characters the layout lacks cost a keymap change per handful and a wait before each spare key is
// bound again: a text of them takes a second or more. Meanwhile the pointer report still answers,
// and a release-all stops the typing.
TEST_F(X11Typing, LongTypingLeavesThePointerReportFreeAndStopsAtReleaseAll) {
    start();

    std::u32string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) text += c;
    injector->handle({{"t", "text"}, {"s", utf8Of(text)}});
    ASSERT_TRUE(eventually([&] { return !client->keys().empty(); }, std::chrono::seconds(5)));
    injector->pointerPosition();
    EXPECT_LT(client->keys().size(), text.size()) << "the pointer report waited for the typing";

    injector->releaseAll();
    injector->waitIdle();
    const size_t typed = client->keys().size();
    EXPECT_LT(typed, text.size()) << "the typing went on after release-all";
    // The keys that did arrive are the start of the text.
    const auto keys = client->keys();
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(codepointOf(keys[i]), static_cast<uint32_t>(text[i])) << i;
}

// A window manager that focuses on click holds the pointer frozen (a synchronous button grab) while
// it moves the focus, then lets the click through; keys sent after the click must wait for that.
TEST(X11Input, KeysAfterAClickReachTheWindowTheClickFocused) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    auto device = platform::makeX11InputDevice();
    ASSERT_TRUE(device);
    KeyboardClient focusedBefore;  // at 0,0, with the focus

    Display* wm = XOpenDisplay(nullptr);
    const Window clicked = XCreateSimpleWindow(wm, DefaultRootWindow(wm), 600, 0, 200, 200, 0, 0, 0xffffff);
    XSelectInput(wm, clicked, KeyPressMask | ExposureMask);
    XMapRaised(wm, clicked);
    XEvent event;
    XWindowEvent(wm, clicked, ExposureMask, &event);
    XGrabButton(wm, Button1, AnyModifier, clicked, False, ButtonPressMask, GrabModeSync, GrabModeAsync, None, None);
    XSync(wm, False);
    std::atomic<KeySym> typed{NoSymbol};
    std::thread manager([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool focused = false;
        while (std::chrono::steady_clock::now() < deadline && typed == NoSymbol) {
            XEvent e;
            if (!focused && XCheckWindowEvent(wm, clicked, ButtonPressMask, &e)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // deciding
                XSetInputFocus(wm, clicked, RevertToParent, CurrentTime);
                XAllowEvents(wm, ReplayPointer, CurrentTime);
                XSync(wm, False);
                focused = true;
            }
            if (XCheckWindowEvent(wm, clicked, KeyPressMask, &e)) {
                char text[8];
                KeySym keysym = NoSymbol;
                XLookupString(&e.xkey, text, sizeof text, &keysym, nullptr);
                typed = keysym;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const platform::Rect desk = device->virtualScreen();
    const auto button = [&](uint32_t flag) {
        platform::InputRecord record;
        record.mouse = {platform::absoluteFromPixel(700, desk.x, desk.width),
                        platform::absoluteFromPixel(100, desk.y, desk.height), 0,
                        platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute | flag};
        return record;
    };
    const platform::InputRecord click[] = {button(platform::kMouseLeftDown), button(platform::kMouseLeftUp)};
    ASSERT_TRUE(device->send(click));
    platform::InputRecord key;
    key.kind = platform::InputRecord::Kind::Key;
    key.key = {'X', 0, 0};
    ASSERT_TRUE(device->send({&key, 1}));
    key.key.flags = platform::kKeyUp;
    ASSERT_TRUE(device->send({&key, 1}));

    manager.join();
    XCloseDisplay(wm);
    EXPECT_EQ(typed.load(), static_cast<KeySym>(XK_x));
    EXPECT_TRUE(focusedBefore.keys().empty()) << "the key went to the window that had the focus before";
}

}  // namespace
}  // namespace kavri_host
