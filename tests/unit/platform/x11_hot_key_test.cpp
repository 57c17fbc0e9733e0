#include "platform/hot_key.h"

#include "support/child_process.h"
#include "support/xvfb.h"

#include <glib.h>
#include <gtest/gtest.h>

// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace kavri_host {
namespace {

// Presses keys as a user would, from a connection of its own.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
        XSync(display_, False);
    }
    // Presses the keys in order and releases them in reverse; `repeats` extra presses of the last.
    void chord(const std::vector<KeySym>& keys, int repeats = 0) {
        for (const KeySym sym : keys) key(sym, true);
        for (int i = 0; i < repeats; ++i) key(keys.back(), true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    }
    Display* display() const { return display_; }

private:
    Display* display_;
};

// Turns the main context until `count` reaches `wanted`, then a little longer for strays.
bool reaches(const int& count, int wanted) {
    const bool reached = testing::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return count >= wanted;
    });
    for (int i = 0; i < 20; ++i) {
        g_usleep(5000);
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }
    return reached && count == wanted;
}

TEST(X11HotKey, OnePressPerChordWhateverTheLocksAndRepeats) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    // The default keymap gives Ctrl+Alt+F12 the server's own console switch, which eats the key
    // before any client sees it; desktops that keep that action keep the key from us too.
    ASSERT_EQ(xvfb.run({"/usr/bin/setxkbmap", "-option", "srvrkeys:none"}), 0);
    int presses = 0;
    std::string error;
    auto hotKey = platform::grabStopKey([&] { ++presses; }, error);
    ASSERT_NE(hotKey, nullptr) << error;
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ready());

    keyboard.chord({XK_Control_L, XK_Alt_L, XK_F12});
    EXPECT_TRUE(reaches(presses, 1));
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_F12}, 5);  // held down: repeats
    EXPECT_TRUE(reaches(presses, 2));
    keyboard.chord({XK_Num_Lock});
    keyboard.chord({XK_Caps_Lock});
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_F12});
    EXPECT_TRUE(reaches(presses, 3));
    keyboard.chord({XK_Control_L, XK_F12});  // not the combination
    keyboard.chord({XK_F12});
    EXPECT_TRUE(reaches(presses, 3));

    // Released with the object: the key reaches other programs again.
    hotKey.reset();
    std::string second;
    auto again = platform::grabStopKey([] {}, second);
    EXPECT_NE(again, nullptr) << second;
}

TEST(X11HotKey, ACombinationHeldByAnotherProgramIsReported) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready());
    Keyboard other;
    ASSERT_TRUE(other.ready());
    XGrabKey(other.display(), XKeysymToKeycode(other.display(), XK_F12), ControlMask | Mod1Mask,
             DefaultRootWindow(other.display()), False, GrabModeAsync, GrabModeAsync);
    XSync(other.display(), False);
    std::string error;
    EXPECT_EQ(platform::grabStopKey([] {}, error), nullptr);
    EXPECT_EQ(error, "Ctrl+Alt+F12 is taken by another program");
}

}  // namespace
}  // namespace kavri_host
