#include "control/input_injector.h"

#include "app/log.h"
#include "control/key_table.h"
#include "control/utf16.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kavri_host {
namespace {

using nlohmann::json;
using platform::InputRecord;

constexpr uint32_t kPointerBase = platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute;
constexpr uint32_t kAnyButtonDown = platform::kMouseLeftDown | platform::kMouseMiddleDown | platform::kMouseRightDown;

// Reads an optional member; false when it is present with another type (the message then stops).
bool readNumber(const json& message, const char* name, double& value) {
    const auto member = message.find(name);
    if (member == message.end()) return true;
    if (!member->is_number()) return false;
    value = member->get<double>();
    return true;
}

bool readInteger(const json& message, const char* name, int64_t& value) {
    const auto member = message.find(name);
    if (member == message.end()) return true;
    if (member->is_number_integer()) {
        value = member->get<int64_t>();
        return true;
    }
    if (member->is_number_unsigned()) {
        value = static_cast<int64_t>(std::min<uint64_t>(member->get<uint64_t>(), INT64_MAX));
        return true;
    }
    return false;
}

template <typename T>
bool readTyped(const json& message, const char* name, T& value, bool (json::*isType)() const noexcept) {
    const auto member = message.find(name);
    if (member == message.end()) return true;
    if (!((*member).*isType)()) return false;
    value = member->get<T>();
    return true;
}

uint32_t buttonFlag(int button, bool down) {
    switch (button) {
    case 1: return down ? platform::kMouseMiddleDown : platform::kMouseMiddleUp;
    case 2: return down ? platform::kMouseRightDown : platform::kMouseRightUp;
    default: return down ? platform::kMouseLeftDown : platform::kMouseLeftUp;
    }
}

InputRecord mouseRecord(int32_t ax, int32_t ay, uint32_t flag, int32_t wheel = 0) {
    InputRecord record;
    record.kind = InputRecord::Kind::Mouse;
    record.mouse = {ax, ay, wheel, kPointerBase | flag};
    return record;
}

}  // namespace

InputInjector::InputInjector(platform::InputDevice& device) : device_(device) {}

void InputInjector::handle(const json& message) {
    if (!message.is_object()) return;
    const auto type = message.find("t");
    if (type == message.end() || !type->is_string()) return;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "move" || t == "down" || t == "up" || t == "wheel" || t == "click") {
        pointer(t, message);
    } else if (t == "key") {
        std::string code;
        bool down = false;
        if (!readTyped(message, "code", code, &json::is_string) || !readTyped(message, "down", down, &json::is_boolean))
            return;
        key(code, down);
    } else if (t == "combo") {
        combo(message);
    } else if (t == "text") {
        std::string s;
        if (!readTyped(message, "s", s, &json::is_string)) return;
        text(s);
    } else if (t == "release-all") {
        releaseAll();
    }
}

std::optional<platform::Rect> InputInjector::targetRect() {
    if (const auto window = targetWindow_.load()) return device_.windowBounds(window);
    if (const auto monitor = targetMonitor_.load()) return device_.monitorBounds(monitor);
    return std::nullopt;
}

InputInjector::Aim InputInjector::aimAtScreen(int32_t px, int32_t py) {
    const platform::Rect desk = device_.virtualScreen();
    return {px, py, platform::absoluteFromPixel(px, desk.x, desk.width),
            platform::absoluteFromPixel(py, desk.y, desk.height)};
}

std::optional<InputInjector::Aim> InputInjector::aim(double x, double y) {
    const auto window = targetWindow_.load();
    if (window != 0 && device_.isMinimized(window)) return std::nullopt;
    const auto rect = targetRect();
    if (!rect) return std::nullopt;
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    const auto px = static_cast<int32_t>(rect->x + std::lround(double(int64_t{rect->width} - 1) * x));
    const auto py = static_cast<int32_t>(rect->y + std::lround(double(int64_t{rect->height} - 1) * y));
    return aimAtScreen(px, py);
}

void InputInjector::pointer(const std::string& type, const json& message) {
    double x = 0;
    double y = 0;
    if (!readNumber(message, "y", y) || !readNumber(message, "x", x)) return;
    const auto at = aim(x, y);
    if (!at) return;
    int64_t b = 0;
    if (!readInteger(message, "b", b)) return;
    const int button = static_cast<int>(std::clamp<int64_t>(b, 0, 2));
    const std::string where = " at " + std::to_string(at->px) + "," + std::to_string(at->py);

    if (type == "click") {
        int64_t n = 1;
        if (!readInteger(message, "n", n)) return;
        std::vector<InputRecord> records;
        for (int64_t i = 0; i < std::clamp<int64_t>(n, 1, 3); ++i) {
            records.push_back(mouseRecord(at->ax, at->ay, buttonFlag(button, true)));
            records.push_back(mouseRecord(at->ax, at->ay, buttonFlag(button, false)));
        }
        injectPointer(records, *at);
        ++inputCount_;
        logLine("input: click b=" + std::to_string(b) + " n=" + std::to_string(n) + where);
        return;
    }

    double dx = 0;
    double dy = 0;
    if (!readNumber(message, "dx", dx) || !readNumber(message, "dy", dy)) return;
    {
        std::lock_guard lock(mutex_);
        if (type == "down") heldButtons_.insert(button);
        if (type == "up") heldButtons_.erase(button);
        if (type == "move") {
            injectPointer({mouseRecord(at->ax, at->ay, 0)}, *at);
        } else if (type == "down" || type == "up") {
            injectPointer({mouseRecord(at->ax, at->ay, buttonFlag(button, type == "down"))}, *at);
        } else {
            if (std::fabs(dy) >= 1)
                injectPointer({mouseRecord(at->ax, at->ay, platform::kMouseWheel,
                                           static_cast<int32_t>(std::lround(std::clamp(-dy * 1.2, -1e9, 1e9))))},
                              *at);
            if (std::fabs(dx) >= 1)
                injectPointer({mouseRecord(at->ax, at->ay, platform::kMouseHWheel,
                                           static_cast<int32_t>(std::lround(std::clamp(dx * 1.2, -1e9, 1e9))))},
                              *at);
        }
    }
    ++inputCount_;
    if (type == "down" || type == "up") logLine("input: " + type + " b=" + std::to_string(b) + where);
}

void InputInjector::injectPointer(const std::vector<InputRecord>& records, const Aim& at) {
    if (device_.send(records)) {
        const bool presses = std::any_of(records.begin(), records.end(),
                                         [](const InputRecord& r) { return (r.mouse.flags & kAnyButtonDown) != 0; });
        if (!presses) return;
        if (const auto now = device_.cursorPosition())
            logLine("input: pointer now at " + std::to_string(now->x) + "," + std::to_string(now->y) + " (aimed " +
                    std::to_string(at.px) + "," + std::to_string(at.py) + ")");
        return;
    }
    const int error = device_.lastError();
    const uint64_t refused = ++refusedCount_;
    if (refused <= 5 || refused % 100 == 0) {
        char flags[24];
        std::snprintf(flags, sizeof flags, "0x%lx", static_cast<unsigned long>(records.front().mouse.flags));
        logLine("input: SendInput refused (error " + std::to_string(error) + ", flags " + flags + " at " +
                std::to_string(at.px) + "," + std::to_string(at.py) + "; " + std::to_string(refused) +
                " refused so far)");
    }
}

InputRecord InputInjector::keyRecord(uint16_t vk, bool extended, bool up) {
    InputRecord record;
    record.kind = InputRecord::Kind::Key;
    record.key = {vk, device_.scanCode(vk), (extended ? platform::kKeyExtended : 0u) | (up ? platform::kKeyUp : 0u)};
    return record;
}

void InputInjector::key(const std::string& code, bool down) {
    const auto vk = virtualKeyFor(code);
    if (!vk) return;
    {
        std::lock_guard lock(mutex_);
        if (down) heldKeys_.insert(code);
        else heldKeys_.erase(code);
    }
    ++inputCount_;
    const InputRecord record = keyRecord(vk->vk, vk->extended, !down);
    device_.send({&record, 1});
}

void InputInjector::combo(const json& message) {
    const auto keys = message.find("keys");
    if (keys == message.end() || !keys->is_array()) return;
    std::vector<std::string> codes;
    std::vector<VirtualKey> known;
    for (const auto& element : *keys) {
        if (codes.size() == 5) break;
        if (!element.is_string()) continue;
        codes.push_back(element.get<std::string>());
        if (const auto vk = virtualKeyFor(codes.back())) known.push_back(*vk);
    }
    if (known.empty()) return;
    ++inputCount_;
    std::string joined;
    for (const auto& code : codes) joined += (joined.empty() ? "" : "+") + code;
    logLine("input: combo " + forLog(joined));
    std::vector<InputRecord> records;
    for (const auto& vk : known) records.push_back(keyRecord(vk.vk, vk.extended, false));
    for (auto vk = known.rbegin(); vk != known.rend(); ++vk) records.push_back(keyRecord(vk->vk, vk->extended, true));
    if (!device_.send(records))
        logLine("input: SendInput refused a shortcut (error " + std::to_string(device_.lastError()) + ")");
}

void InputInjector::text(const std::string& utf8) {
    const auto units = utf16Units(utf8);
    ++inputCount_;
    logLine("input: text " + std::to_string(units.size()) + " char(s)");
    if (units.empty()) return;
    std::vector<InputRecord> records;
    records.reserve(units.size() * 2);
    for (const uint16_t unit : units) {
        for (const uint32_t flags : {platform::kKeyUnicode, platform::kKeyUnicode | platform::kKeyUp}) {
            InputRecord record;
            record.kind = InputRecord::Kind::Key;
            record.key = {0, unit, flags};
            records.push_back(record);
        }
    }
    device_.send(records);
}

void InputInjector::releaseAll() {
    std::set<std::string> keys;
    std::set<int> buttons;
    {
        std::lock_guard lock(mutex_);
        keys.swap(heldKeys_);
        buttons.swap(heldButtons_);
    }
    for (const auto& code : keys) key(code, false);
    if (!buttons.empty()) {
        const auto now = device_.cursorPosition().value_or(platform::ScreenPoint{});
        const Aim at = aimAtScreen(now.x, now.y);
        for (const int button : buttons) injectPointer({mouseRecord(at.ax, at.ay, buttonFlag(button, false))}, at);
    }
    if (!keys.empty() || !buttons.empty())
        logLine("input: released " + std::to_string(keys.size() + buttons.size()) + " held input(s)");
}

PointerPosition InputInjector::pointerPosition() {
    const auto rect = targetRect();
    const auto cursor = device_.cursorPosition();
    if (!rect || !cursor) return {};
    const int64_t w = rect->width;
    const int64_t h = rect->height;
    if (w <= 1 || h <= 1) return {};
    const double x = double(cursor->x - rect->x) / double(w - 1);
    const double y = double(cursor->y - rect->y) / double(h - 1);
    return {x >= 0 && x <= 1 && y >= 0 && y <= 1, x, y};
}

std::optional<json> CursorReporter::messageFor(const PointerPosition& now) const {
    if (now.on == last_.on && std::fabs(now.x - last_.x) < 0.001 && std::fabs(now.y - last_.y) < 0.001)
        return std::nullopt;
    return json{{"t", "cursor"}, {"x", now.x}, {"y", now.y}, {"on", now.on}};
}

}  // namespace kavri_host
