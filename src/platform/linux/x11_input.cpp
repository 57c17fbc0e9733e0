#include "platform/linux/x11_input.h"

#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kavri_host::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Clients look a key's symbol up only when they process its event, so a spare key must keep its
// symbol until they have: this long before a spare is rebound (a busy machine's GTK client took
// well over 20 ms). The same wait goes before any keymap change that follows keys we sent: an Xlib
// client reads the keymap only when it looks its first key up, and asks to hear of changes only
// after that, once it has handled the keys already queued; a change in between never reaches it.
constexpr auto kSpareSettle = std::chrono::milliseconds(100);

// The longest keys wait for a click before them to be handled (openbox on a busy machine took
// 350 ms; a window manager that holds the pointer longer is taken to be stuck).
constexpr auto kClickLanding = std::chrono::milliseconds(1000);

KeySym keysymForVirtualKey(uint16_t vk, bool extended) {
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
    switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return extended ? XK_KP_Enter : XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 19: return XK_Pause;
    case 20: return XK_Caps_Lock;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 44: return XK_Print;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 91: return XK_Super_L;
    case 92: return XK_Super_R;
    case 93: return XK_Menu;
    case 106: return XK_KP_Multiply;
    case 107: return XK_KP_Add;
    case 109: return XK_KP_Subtract;
    case 110: return XK_KP_Decimal;
    case 111: return XK_KP_Divide;
    case 144: return XK_Num_Lock;
    case 145: return XK_Scroll_Lock;
    case 160: return XK_Shift_L;
    case 161: return XK_Shift_R;
    case 162: return XK_Control_L;
    case 163: return XK_Control_R;
    case 164: return XK_Alt_L;
    case 165: return XK_Alt_R;
    case 173: return XF86XK_AudioMute;
    case 174: return XF86XK_AudioLowerVolume;
    case 175: return XF86XK_AudioRaiseVolume;
    case 176: return XF86XK_AudioNext;
    case 177: return XF86XK_AudioPrev;
    case 178: return XF86XK_AudioStop;
    case 179: return XF86XK_AudioPlay;
    case 186: return XK_semicolon;
    case 187: return XK_equal;
    case 188: return XK_comma;
    case 189: return XK_minus;
    case 190: return XK_period;
    case 191: return XK_slash;
    case 192: return XK_grave;
    case 219: return XK_bracketleft;
    case 220: return XK_backslash;
    case 221: return XK_bracketright;
    case 222: return XK_apostrophe;
    case 226: return XK_less;
    default: return NoSymbol;
    }
}

KeySym keysymForCodepoint(uint32_t codepoint) {
    switch (codepoint) {
    case '\n':
    case '\r': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    default: break;
    }
    if ((codepoint >= 0x20 && codepoint <= 0x7E) || (codepoint >= 0xA0 && codepoint <= 0xFF)) return codepoint;
    return 0x1000000 + codepoint;
}

// A key of the layout and the modifiers (ShiftMask, Mod5Mask) to hold with it.
struct LayoutKey {
    KeyCode keycode = 0;
    unsigned mods = 0;
};

// Which key of the keyboard's active group gives each character, read once for a piece of text.
class LayoutKeys {
public:
    LayoutKeys(Display* display, const std::set<KeyCode>& excluded) {
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
        XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
        if (xkb == nullptr) return;
        findModifierKeys(xkb);
        const unsigned current = state.mods;
        for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            if (excluded.count(static_cast<KeyCode>(keycode))) continue;
            const int group = effectiveGroup(xkb, static_cast<KeyCode>(keycode), state.group);
            if (group < 0) continue;
            XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
            for (int level = 0; level < XkbKeyGroupWidth(xkb, keycode, group); ++level) {
                const KeySym keysym = XkbKeySymEntry(xkb, keycode, level, group);
                if (keysym == NoSymbol) continue;
                const auto mods = modsForLevel(type, level, current);
                if (!mods) continue;
                const LayoutKey key{static_cast<KeyCode>(keycode), *mods};
                remember(byKeysym_, keysym, key);
                if (const uint32_t codepoint = xkb_keysym_to_utf32(keysym); codepoint >= 0x20)
                    remember(byCodepoint_, codepoint, key);
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
    }

    // The key for a character (its symbol for the control characters), if the group has one.
    std::optional<LayoutKey> find(uint32_t codepoint, KeySym keysym) const {
        if (const auto found = byKeysym_.find(keysym); found != byKeysym_.end()) return found->second;
        if (codepoint < 0x20) return std::nullopt;
        if (const auto found = byCodepoint_.find(codepoint); found != byCodepoint_.end()) return found->second;
        return std::nullopt;
    }
    KeyCode modifierKey(unsigned bit) const { return bit == ShiftMask ? shiftKey_ : levelThreeKey_; }

private:
    // The group a key gives in the keyboard's group, as the server picks it for keys with fewer
    // groups; -1 for a key without symbols.
    static int effectiveGroup(XkbDescPtr xkb, KeyCode keycode, int group) {
        const int groups = XkbKeyNumGroups(xkb, keycode);
        if (groups == 0) return -1;
        if (group < groups) return group;
        const unsigned info = XkbKeyGroupInfo(xkb, keycode);
        switch (XkbOutOfRangeGroupAction(info)) {
        case XkbRedirectIntoRange: {
            const int target = static_cast<int>(XkbOutOfRangeGroupNumber(info));
            return target < groups ? target : 0;
        }
        case XkbClampIntoRange: return groups - 1;
        default: return group % groups;
        }
    }

    static int levelFor(XkbKeyTypePtr type, unsigned mods) {
        const unsigned relevant = mods & type->mods.mask;
        for (int i = 0; i < type->map_count; ++i)
            if (type->map[i].active && type->map[i].mods.mask == relevant) return type->map[i].level;
        return 0;
    }

    // The fewest modifiers to add to the ones in effect to reach the level, if any we can press.
    std::optional<unsigned> modsForLevel(XkbKeyTypePtr type, int level, unsigned current) const {
        for (const unsigned added : {0u, unsigned{ShiftMask}, unsigned{Mod5Mask}, unsigned{ShiftMask | Mod5Mask}}) {
            if ((added & current) != 0) continue;
            if ((added & ShiftMask) && shiftKey_ == 0) continue;
            if ((added & Mod5Mask) && levelThreeKey_ == 0) continue;
            if (levelFor(type, current | added) == level) return added;
        }
        return std::nullopt;
    }

    void findModifierKeys(XkbDescPtr xkb) {
        for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            if (XkbKeyNumGroups(xkb, keycode) == 0) continue;
            const KeySym keysym = XkbKeySymEntry(xkb, keycode, 0, 0);
            const unsigned char mods = xkb->map->modmap[keycode];
            if (shiftKey_ == 0 && (mods & ShiftMask) && (keysym == XK_Shift_L || keysym == XK_Shift_R))
                shiftKey_ = static_cast<KeyCode>(keycode);
            if (levelThreeKey_ == 0 && (mods & Mod5Mask) && keysym == XK_ISO_Level3_Shift)
                levelThreeKey_ = static_cast<KeyCode>(keycode);
        }
    }

    // The plainest key for each symbol wins: fewer modifiers, then the lower key.
    template <typename Map, typename Key>
    static void remember(Map& map, Key key, LayoutKey value) {
        const auto [found, added] = map.emplace(key, value);
        if (!added && std::popcount(value.mods) < std::popcount(found->second.mods)) found->second = value;
    }

    std::map<KeySym, LayoutKey> byKeysym_;
    std::map<uint32_t, LayoutKey> byCodepoint_;
    KeyCode shiftKey_ = 0;
    KeyCode levelThreeKey_ = 0;
};

class X11InputDevice final : public InputDevice {
public:
    X11InputDevice(std::unique_ptr<x11::Connection> connection, std::unique_ptr<x11::Connection> query,
                   std::unique_ptr<Desktop> desktop)
        : x_(std::move(connection)), query_(std::move(query)), desktop_(std::move(desktop)), root_(x_->root()) {
        XDisplayKeycodes(display(), &minKeycode_, &maxKeycode_);
        findSpareKeys();
    }

    ~X11InputDevice() override {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<KeyCode, KeySym>> cleared;
        for (const auto& [keysym, keycode] : boundKeys_) cleared.emplace_back(keycode, NoSymbol);
        for (const auto& [keycode, keysym] : symbolOf_) cleared.emplace_back(keycode, NoSymbol);
        if (!cleared.empty()) bindSpares(cleared);
        XSync(display(), False);
    }

    bool send(std::span<const InputRecord> records) override {
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> text;
        for (const auto& record : records) {
            if (record.kind == InputRecord::Kind::Key && (record.key.flags & kKeyUnicode)) {
                // Only the presses carry characters; the releases pair up with them.
                if (!(record.key.flags & kKeyUp)) appendUnit(text, record.key.scan);
                continue;
            }
            typeText(text);
            if (record.kind == InputRecord::Kind::Mouse) replayMouse(record.mouse);
            else replayKey(record.key);
        }
        typeText(text);
        XFlush(display());
        return true;
    }

    int lastError() override { return 0; }

    std::optional<ScreenPoint> cursorPosition() override {
        std::lock_guard lock(queryMutex_);
        Window rootReturn = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(query_->display(), query_->root(), &rootReturn, &child, &x, &y, &wx, &wy, &mask))
            return std::nullopt;
        return ScreenPoint{x, y};
    }

    Rect virtualScreen() override {
        std::lock_guard lock(queryMutex_);
        return rootRect(query_->display());
    }

    uint16_t scanCode(uint16_t vk) override {
        std::lock_guard lock(mutex_);
        const KeySym keysym = keysymForVirtualKey(vk, false);
        return keysym == NoSymbol ? 0 : keycodeAtFirstLevel(keysym);
    }

    std::optional<Rect> windowBounds(WindowHandle window) override {
        std::lock_guard lock(queryMutex_);
        return desktop_->windowRect(window);
    }

    bool isMinimized(WindowHandle window) override {
        std::lock_guard lock(queryMutex_);
        return desktop_->isMinimized(window);
    }

    std::optional<Rect> monitorBounds(MonitorHandle monitor) override {
        std::lock_guard lock(queryMutex_);
        for (const Monitor& candidate : desktop_->monitors())
            if (candidate.id == monitor) return candidate.rect;
        return std::nullopt;
    }

private:
    Display* display() const { return x_->display(); }

    static Rect rootRect(Display* display) {
        Window rootReturn = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, DefaultRootWindow(display), &rootReturn, &x, &y, &width, &height, &border, &depth);
        return Rect{0, 0, static_cast<int>(width), static_cast<int>(height)};
    }

    void replayMouse(const MouseRecord& mouse) {
        Display* d = display();
        if ((mouse.flags & kMouseMove) && (mouse.flags & kMouseAbsolute)) {
            const Rect desk = rootRect(d);
            const int32_t x = desk.x + pixelFromAbsolute(mouse.x, desk.width);
            const int32_t y = desk.y + pixelFromAbsolute(mouse.y, desk.height);
            XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        }
        const std::pair<uint32_t, std::pair<unsigned, bool>> buttons[] = {
            {kMouseLeftDown, {1, true}},   {kMouseLeftUp, {1, false}},   {kMouseMiddleDown, {2, true}},
            {kMouseMiddleUp, {2, false}},  {kMouseRightDown, {3, true}}, {kMouseRightUp, {3, false}},
        };
        for (const auto& [flag, button] : buttons) {
            if (!(mouse.flags & flag)) continue;
            XTestFakeButtonEvent(d, button.first, button.second, CurrentTime);
            if (!button.second) releasedButtons_ |= Button1Mask << (button.first - 1);
        }
        if (mouse.flags & kMouseWheel) turnWheel(verticalRest_, mouse.wheelData, 4, 5);
        if (mouse.flags & kMouseHWheel) turnWheel(horizontalRest_, mouse.wheelData, 7, 6);
    }

    // One button click per whole notch (120); the rest waits for the next turn the same way.
    void turnWheel(int64_t& rest, int32_t data, unsigned positiveButton, unsigned negativeButton) {
        if ((rest > 0 && data < 0) || (rest < 0 && data > 0)) rest = 0;  // a reversal starts afresh
        rest += data;
        const int64_t notches = rest / 120;
        rest -= notches * 120;
        const unsigned button = notches > 0 ? positiveButton : negativeButton;
        for (int64_t i = 0; i < std::min<int64_t>(std::abs(notches), 100); ++i) {
            XTestFakeButtonEvent(display(), button, True, CurrentTime);
            XTestFakeButtonEvent(display(), button, False, CurrentTime);
        }
        if (notches != 0 && button <= 5) releasedButtons_ |= Button1Mask << (button - 1);
    }

    // A window manager that focuses on click holds the pointer frozen while it decides; the X server
    // meanwhile goes on with keys, which would reach the window that had the focus before the
    // click. Keys wait (briefly) until the buttons let go have been handled, as one queue would.
    void letClicksLand() {
        if (releasedButtons_ == 0) return;
        const auto deadline = Clock::now() + kClickLanding;
        for (;;) {
            Window rootReturn = 0, child = 0;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(display(), root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) break;
            if ((mask & releasedButtons_) == 0 || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        releasedButtons_ = 0;
    }

    void replayKey(const KeyRecord& key) {
        const KeySym keysym = keysymForVirtualKey(key.vk, key.flags & kKeyExtended);
        if (keysym == NoSymbol) return;
        letClicksLand();
        KeyCode keycode = keycodeAtFirstLevel(keysym);
        if (keycode == 0) keycode = boundSpareFor(keysym);
        if (keycode == 0) return;
        XTestFakeKeyEvent(display(), keycode, !(key.flags & kKeyUp), CurrentTime);
        lastKeySent_ = Clock::now();
    }

    // The key whose unshifted symbol is this one, so that no modifier is needed to reach it. Spares
    // bound for text do not count: their symbols change.
    KeyCode keycodeAtFirstLevel(KeySym keysym) {
        for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode)
            if (XkbKeycodeToKeysym(display(), static_cast<KeyCode>(keycode), 0, 0) == keysym &&
                !symbolOf_.count(static_cast<KeyCode>(keycode)))
                return static_cast<KeyCode>(keycode);
        return 0;
    }

    // A key the layout lacks (F13 on a us layout, say) keeps a spare key of its own while we run.
    KeyCode boundSpareFor(KeySym keysym) {
        if (const auto found = boundKeys_.find(keysym); found != boundKeys_.end()) return found->second;
        if (spares_.size() <= 1) return 0;  // keep one for text
        const KeyCode keycode = spares_.back();
        spares_.pop_back();
        if (const auto old = symbolOf_.find(keycode); old != symbolOf_.end()) {
            symbolOf_.erase(old);
            std::this_thread::sleep_until(lastUse_[keycode] + kSpareSettle);
        }
        std::this_thread::sleep_until(lastKeySent_ + kSpareSettle);
        bindSpares({{keycode, keysym}});
        XSync(display(), False);
        std::this_thread::sleep_for(kSpareSettle);
        boundKeys_[keysym] = keycode;
        return keycode;
    }

    void findSpareKeys() {
        int perKeycode = 0;
        const int count = maxKeycode_ - minKeycode_ + 1;
        KeySym* map = XGetKeyboardMapping(display(), static_cast<KeyCode>(minKeycode_), count, &perKeycode);
        if (map == nullptr) return;
        for (int i = count - 1; i >= 0; --i) {
            bool empty = true;
            for (int k = 0; k < perKeycode; ++k) empty = empty && map[i * perKeycode + k] == NoSymbol;
            if (empty) spares_.push_back(static_cast<KeyCode>(minKeycode_ + i));
        }
        XFree(map);
    }

    static void appendUnit(std::vector<uint32_t>& text, uint16_t unit) {
        if (unit >= 0xDC00 && unit <= 0xDFFF && !text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            text.back() = 0x10000 + ((text.back() - 0xD800) << 10) + (unit - 0xDC00);
            return;
        }
        text.push_back(unit);
    }

    // Types the characters: with the keys of the layout's active group where one gives the
    // character (adding Shift or the third-level key when that is what it takes), else through
    // spare keys bound to their symbols. A binding stays after the text is typed, so characters
    // typed again need no keymap change; a spare is rebound only when it is the one used longest
    // ago and that use has settled, and all rebindings of a batch go in one keymap change, so a
    // long text costs every client few mapping updates. A character neither gives is dropped.
    void typeText(std::vector<uint32_t>& text) {
        if (text.empty()) return;
        letClicksLand();
        const LayoutKeys layout = readLayout();
        size_t next = 0;
        while (next < text.size()) {
            std::vector<std::pair<KeyCode, KeySym>> binding;
            std::vector<LayoutKey> order;
            std::set<KeyCode> inBatch;
            Clock::time_point settledAt = lastKeySent_ + kSpareSettle;
            for (; next < text.size(); ++next) {
                const KeySym keysym = keysymForCodepoint(text[next]);
                const auto key = layout.find(text[next], keysym);
                if (key && key->mods == 0) {
                    order.push_back(*key);
                } else if (const KeyCode bound = spareBoundTo(keysym); bound != 0) {
                    order.push_back({bound, 0});
                } else if (key) {
                    order.push_back(*key);
                } else if (const auto victim = leastRecentlyUsedSpare(inBatch)) {
                    symbolOf_[*victim] = keysym;
                    binding.emplace_back(*victim, keysym);
                    settledAt = std::max(settledAt, lastUse_[*victim] + kSpareSettle);
                    order.push_back({*victim, 0});
                } else if (!spares_.empty()) {
                    break;  // every spare is taken in this batch: the rest goes in the next
                } else {
                    continue;  // no way to type it
                }
                inBatch.insert(order.back().keycode);
            }
            if (!binding.empty()) {
                // Clients look a key's symbol up when they handle its event: one typed with a spare
                // must have been handled before that spare means something else, and a client that
                // read the keymap only as it handled our last keys must have asked to hear of changes.
                if (Clock::now() < settledAt) std::this_thread::sleep_until(settledAt);
                bindSpares(binding);
                XSync(display(), False);
            }
            for (const LayoutKey& key : order) {
                for (const unsigned bit : {ShiftMask, Mod5Mask})
                    if (key.mods & bit) XTestFakeKeyEvent(display(), layout.modifierKey(bit), True, CurrentTime);
                XTestFakeKeyEvent(display(), key.keycode, True, CurrentTime);
                XTestFakeKeyEvent(display(), key.keycode, False, CurrentTime);
                for (const unsigned bit : {Mod5Mask, ShiftMask})
                    if (key.mods & bit) XTestFakeKeyEvent(display(), layout.modifierKey(bit), False, CurrentTime);
            }
            XSync(display(), False);
            const auto now = Clock::now();
            if (!order.empty()) lastKeySent_ = now;
            for (const LayoutKey& key : order)
                if (symbolOf_.count(key.keycode)) lastUse_[key.keycode] = now;
        }
        text.clear();
    }

    // The layout as it stands, for typing: keys of our own (spares) do not count.
    LayoutKeys readLayout() {
        std::set<KeyCode> ours(spares_.begin(), spares_.end());
        for (const auto& [keysym, keycode] : boundKeys_) ours.insert(keycode);
        return LayoutKeys(display(), ours);
    }

    // The text spare bound to this symbol now, or 0; there are only a few spares.
    KeyCode spareBoundTo(KeySym keysym) const {
        for (const auto& [keycode, bound] : symbolOf_)
            if (bound == keysym) return keycode;
        return 0;
    }

    std::optional<KeyCode> leastRecentlyUsedSpare(const std::set<KeyCode>& taken) {
        std::optional<KeyCode> best;
        for (const KeyCode keycode : spares_) {
            if (taken.count(keycode)) continue;
            if (!best || lastUse_[keycode] < lastUse_[*best]) best = keycode;
        }
        return best;
    }

    // One keymap change for all the given keys (NoSymbol clears a key).
    void bindSpares(const std::vector<std::pair<KeyCode, KeySym>>& keys) {
        if (keys.empty()) return;
        XkbDescPtr xkb = XkbGetMap(display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (xkb == nullptr) return;
        KeyCode first = keys.front().first, last = keys.front().first;
        for (const auto& [keycode, keysym] : keys) {
            first = std::min(first, keycode);
            last = std::max(last, keycode);
            if (keysym == NoSymbol) {
                XkbChangeTypesOfKey(xkb, keycode, 0, XkbGroup1Mask, nullptr, nullptr);
                continue;
            }
            int type = XkbOneLevelIndex;
            if (XkbChangeTypesOfKey(xkb, keycode, 1, XkbGroup1Mask, &type, nullptr) != Success) continue;
            if (KeySym* syms = XkbResizeKeySyms(xkb, keycode, 1)) syms[0] = keysym;
        }
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = first;
        changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
        XkbChangeMap(display(), xkb, &changes);
        XkbFreeKeyboard(xkb, 0, True);
    }

    // Injecting holds its lock through the waits of typing; the geometry the pointer is aimed with,
    // and the pointer report, come from a connection of their own, so they never wait for a text.
    std::mutex mutex_;
    std::unique_ptr<x11::Connection> x_;
    std::mutex queryMutex_;
    std::unique_ptr<x11::Connection> query_;
    std::unique_ptr<Desktop> desktop_;
    Window root_;
    int minKeycode_ = 8;
    int maxKeycode_ = 255;
    std::vector<KeyCode> spares_;
    std::map<KeySym, KeyCode> boundKeys_;
    unsigned releasedButtons_ = 0;  // state mask bits of buttons let go since keys were last sent
    int64_t verticalRest_ = 0;
    int64_t horizontalRest_ = 0;
    std::map<KeyCode, KeySym> symbolOf_;  // what the text spares are bound to now
    std::map<KeyCode, Clock::time_point> lastUse_;
    Clock::time_point lastKeySent_{};  // when the last key events went out
};

}  // namespace

std::unique_ptr<InputDevice> makeX11InputDevice() {
    auto connection = x11::Connection::open();
    auto query = x11::Connection::open();
    auto desktop = openDesktop();
    if (!connection || !query || !desktop) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display(), &event, &error, &major, &minor)) return nullptr;
    return std::make_unique<X11InputDevice>(std::move(connection), std::move(query), std::move(desktop));
}

}  // namespace kavri_host::platform
