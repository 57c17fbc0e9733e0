/*
 * Grabs Ctrl+Alt+F12 on the root window and runs a callback when it is pressed. grabStopKey opens
 * a connection of its own, places one grab per lock-key state under an ErrorTrap, and passes
 * connection and grabs to X11HotKey. That object watches the connection's socket from GLib's
 * default main context, so later presses are reported on the thread running that loop, and it
 * gives the grabs back when destroyed.
 */
#include "platform/hot_key.h"

#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>

#include <vector>

namespace kavri_host::platform {
namespace {

// The modifier bit Num Lock sets on this server (it varies), or 0.
unsigned int numLockMask(Display* display) {
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return 0;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    // The map has eight rows of max_keypermod keycodes; a match in row 4 gives 1 << 4 = 16. Unused
    // slots hold 0, so a keycode of 0 must not be searched for.
    for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
}

class X11HotKey final : public HotKey {
public:
    X11HotKey(std::unique_ptr<x11::Connection> x, KeyCode key, std::vector<unsigned int> masks,
              std::function<void()> pressed)
        : x_(std::move(x)), key_(key), masks_(std::move(masks)), pressed_(std::move(pressed)) {
        source_ = g_unix_fd_add(ConnectionNumber(x_->display()), G_IO_IN, &X11HotKey::readable, this);
        // The syncs during grabbing may already have moved events into Xlib's queue, where they no
        // longer make the socket readable.
        drain();
    }
    ~X11HotKey() override {
        // The source holds a raw pointer to this object, so it goes before anything else is torn
        // down.
        g_source_remove(source_);
        for (const unsigned int mask : masks_) XUngrabKey(x_->display(), key_, mask, x_->root());
        XSync(x_->display(), False);
    }

private:
    static gboolean readable(gint, GIOCondition, gpointer self) {
        static_cast<X11HotKey*>(self)->drain();
        return G_SOURCE_CONTINUE;
    }

    void drain() {
        Display* display = x_->display();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && event.xkey.keycode == key_) {
                // With detectable repeat a held key sends presses without releases between them.
                if (!down_) pressed_();
                down_ = true;
            } else if (event.type == KeyRelease && event.xkey.keycode == key_) {
                // Modifiers are not compared, so letting go of Ctrl or Alt before F12 still ends
                // the press.
                down_ = false;
            }
        }
    }

    std::unique_ptr<x11::Connection> x_;
    KeyCode key_;
    std::vector<unsigned int> masks_;
    std::function<void()> pressed_;
    guint source_ = 0;
    bool down_ = false;
};

}  // namespace

std::unique_ptr<HotKey> grabStopKey(std::function<void()> pressed, std::string& error) {
    auto x = x11::Connection::open();
    if (!x) {
        error = "no display";
        return nullptr;
    }
    Display* display = x->display();
    const KeyCode key = XKeysymToKeycode(display, XK_F12);
    if (key == 0) {
        error = "the keyboard has no F12";
        return nullptr;
    }
    Bool detectable = False;
    // Without this, a held key repeats as release and press pairs, and each release would reset
    // down_.
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    const unsigned int base = ControlMask | Mod1Mask;
    const unsigned int numLock = numLockMask(display);
    std::vector<unsigned int> masks;
    for (const unsigned int lock : {0u, static_cast<unsigned int>(LockMask)})
        for (const unsigned int num : {0u, numLock}) {
            // A grab matches modifiers exactly, so each lock combination needs its own. With Num
            // Lock at 16 the masks are 12, 28, 14 and 30; with 0 the duplicates drop out, leaving
            // 12 and 14.
            const unsigned int mask = base | lock | num;
            bool known = false;
            for (const unsigned int m : masks) known = known || m == mask;
            if (!known) masks.push_back(mask);
        }
    x11::ErrorTrap trap(display);
    for (const unsigned int mask : masks) XGrabKey(display, key, mask, x->root(), False, GrabModeAsync, GrabModeAsync);
    if (trap.failed()) {
        // One refused mask fails the whole set, so the grabs that did succeed are released.
        for (const unsigned int mask : masks) XUngrabKey(display, key, mask, x->root());
        XSync(display, False);
        error = "Ctrl+Alt+F12 is taken by another program";
        return nullptr;
    }
    return std::make_unique<X11HotKey>(std::move(x), key, std::move(masks), std::move(pressed));
}

}  // namespace kavri_host::platform
