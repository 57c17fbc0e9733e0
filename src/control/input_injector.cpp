/*
 * Replays input commands on a worker thread, so that callers only queue them and do not wait for
 * the device. handle() and releaseAll() go through post() into the queue; work() pops one command
 * at a time and replay() sends it as mouse or key records. The mutex guards the queue, the burst
 * counters and the idle state, and is let go while a command is replayed or a line is logged. Keys
 * and buttons sent as down are remembered until their up, so that release() can let go of them on
 * request and when the worker ends.
 */
#include "control/input_injector.h"

#include "app/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kavri_host {
namespace {

using nlohmann::json;
using platform::InputRecord;
using Clock = std::chrono::steady_clock;

// Part of each mouse record from mouseRecord(), so a button or wheel record also puts the pointer
// on its aimed point.
constexpr uint32_t kPointerBase = platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute;
constexpr uint32_t kAnyButtonDown = platform::kMouseLeftDown | platform::kMouseMiddleDown | platform::kMouseRightDown;

// Text goes to the device this many units at a time, so that a release or control going off
// stops it within one piece.
constexpr std::size_t kTextPiece = 32;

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

bool isHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

// The thread starts in the body, when the members it uses have been initialised.
InputInjector::InputInjector(platform::InputDevice& device, const std::atomic<bool>* controlAllowed)
    : device_(device), controlAllowed_(controlAllowed) {
    worker_ = std::thread([this] { work(); });
}

InputInjector::~InputInjector() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Waiting commands are discarded, not replayed. The join then waits for the command under
        // way and for the worker's last release(), so device_ must outlive this object.
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void InputInjector::handle(const json& message) {
    if (auto command = readInputCommand(message)) post(std::move(*command));
}

// Goes through the queue like other input, so the held sets are changed on the worker; waitIdle()
// tells when the release has been carried out.
void InputInjector::releaseAll() {
    InputCommand release;
    release.type = InputCommand::Type::ReleaseAll;
    post(std::move(release));
}

void InputInjector::post(InputCommand command) {
    const bool release = command.type == InputCommand::Type::ReleaseAll;
    InputQueue::Pushed pushed;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Counted before the worker can reach the release itself: text() compares this number
        // between pieces, and so a long text stops early instead of holding the release up.
        if (release) ++releases_;
        pushed = queue_.push(std::move(command));
        if (!pushed.accepted) overflow_.add(Clock::now());
    }
    wake_.notify_all();
    if (release && pushed.dropped > 0)
        logLine("input: release-all dropped " + std::to_string(pushed.dropped) + " waiting message(s)");
}

// Counts a message turned away because control is off. Only what would have been an input command
// counts, and release-all is left out since it is permitted with control off.
void InputInjector::refuse(const json& message) {
    const auto command = readInputCommand(message);
    if (!command || command->type == InputCommand::Type::ReleaseAll) return;
    {
        std::lock_guard lock(mutex_);
        controlOff_.add(Clock::now());
    }
    // Nothing was queued, but the worker has to wake to work out when the new burst ends.
    wake_.notify_all();
}

void InputInjector::waitIdle() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as the last command may still be replaying. busy_ is set under
    // the same lock as the pop, so no moment shows an empty queue and an idle worker in between.
    // Stopping also ends the wait.
    idle_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

uint64_t InputInjector::controlOffCount() {
    std::lock_guard lock(mutex_);
    return controlOff_.total();
}

uint64_t InputInjector::overflowCount() {
    std::lock_guard lock(mutex_);
    return overflow_.total();
}

void InputInjector::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // May let the lock go while logging, so it comes before the checks of stopping_ and the
        // queue. From those checks to the wait the lock is held, and a command posted meanwhile
        // cannot be missed.
        logEndedBursts(lock, stopping_);
        if (stopping_) break;
        if (auto command = queue_.pop()) {
            busy_ = true;
            // replay() takes the mutex itself when control is off, and callers must be able to
            // post, above all a release, while a long text is typed.
            lock.unlock();
            replay(*command);
            lock.lock();
            busy_ = false;
            continue;
        }
        idle_.notify_all();
        const auto off = controlOff_.endsAt();
        const auto full = overflow_.endsAt();
        // Sleeps no longer than the open burst that ends first, so its line appears without
        // further input: a single refusal is logged about one second after it came.
        if (off || full) wake_.wait_until(lock, std::min(off.value_or(Clock::time_point::max()), full.value_or(Clock::time_point::max())));
        else wake_.wait(lock);
    }
    idle_.notify_all();
    lock.unlock();
    // Runs after the loop, so keys and buttons still held do not stay down once the injector is
    // gone.
    release();
}

// Called with the lock held and returns with it held, but opens it to write the log. The sizes and
// totals are copied first, since other threads may add to the counters meanwhile.
void InputInjector::logEndedBursts(std::unique_lock<std::mutex>& lock, bool all) {
    const auto now = Clock::now();
    const uint64_t off = controlOff_.takeEnded(now, all);
    const uint64_t full = overflow_.takeEnded(now, all);
    const uint64_t offTotal = controlOff_.total();
    const uint64_t fullTotal = overflow_.total();
    if (off == 0 && full == 0) return;
    lock.unlock();
    if (off > 0)
        logLine("input: refused " + std::to_string(off) + " message(s) while control is off (" +
                std::to_string(offTotal) + " refused so far)");
    if (full > 0)
        logLine("input: dropped " + std::to_string(full) + " message(s), too many waiting (" +
                std::to_string(fullTotal) + " dropped so far)");
    lock.lock();
}

void InputInjector::replay(const InputCommand& command) {
    // Control may have gone off while the command waited, so permission is checked again here. A
    // release passes regardless, or held input would stay down.
    if (command.type != InputCommand::Type::ReleaseAll && !allowed()) {
        std::lock_guard lock(mutex_);
        controlOff_.add(Clock::now());
        return;
    }
    switch (command.type) {
    case InputCommand::Type::Key: key(command.key, command.down); break;
    case InputCommand::Type::Combo: combo(command); break;
    case InputCommand::Type::Text: text(command); break;
    case InputCommand::Type::ReleaseAll: release(); break;
    default: pointer(command); break;
    }
}

// A target window takes precedence over a target monitor; with neither there is no rectangle, and
// pointer messages do nothing.
std::optional<platform::Rect> InputInjector::targetRect() {
    if (const auto window = targetWindow_.load()) return device_.windowBounds(window);
    if (const auto monitor = targetMonitor_.load()) return device_.monitorBounds(monitor);
    return std::nullopt;
}

// Keeps the pixel for the log beside the absolute coordinates the device takes, which are scaled
// over the whole virtual screen and not over the target.
InputInjector::Aim InputInjector::aimAtScreen(int32_t px, int32_t py) {
    const platform::Rect desk = device_.virtualScreen();
    return {px, py, platform::absoluteFromPixel(px, desk.x, desk.width),
            platform::absoluteFromPixel(py, desk.y, desk.height)};
}

std::optional<platform::ScreenPoint> InputInjector::screenPoint(double x, double y) {
    const auto window = targetWindow_.load();
    if (window != 0 && device_.isMinimized(window)) return std::nullopt;
    const auto rect = targetRect();
    if (!rect) return std::nullopt;
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    // Scaling by size minus one makes 1.0 the last pixel inside the target: with x 100 and width
    // 1920, 0 gives 100, 0.5 gives 1060 and 1 gives 2019.
    return platform::ScreenPoint{static_cast<int32_t>(rect->x + std::lround(double(int64_t{rect->width} - 1) * x)),
                                 static_cast<int32_t>(rect->y + std::lround(double(int64_t{rect->height} - 1) * y))};
}

std::optional<InputInjector::Aim> InputInjector::aim(double x, double y) {
    const auto point = screenPoint(x, y);
    if (!point) return std::nullopt;
    return aimAtScreen(point->x, point->y);
}

void InputInjector::pointer(const InputCommand& command) {
    using Type = InputCommand::Type;
    const auto at = aim(command.x, command.y);
    // Without a point, for example over a minimised window, nothing is sent and heldButtons_ stays
    // as it is.
    if (!at) return;
    // Clamped for the device only, the log shows b as received: 7 acts as 2, the right button.
    const int button = static_cast<int>(std::clamp<int64_t>(command.b, 0, 2));
    const std::string where = " at " + std::to_string(at->px) + "," + std::to_string(at->py);

    if (command.type == Type::Click) {
        std::vector<InputRecord> records;
        // At least one click and at most three: n of 0 gives one, n of 9 gives three. All go out
        // in a single send, and as each press has its release, heldButtons_ is not involved.
        for (int64_t i = 0; i < std::clamp<int64_t>(command.n, 1, 3); ++i) {
            records.push_back(mouseRecord(at->ax, at->ay, buttonFlag(button, true)));
            records.push_back(mouseRecord(at->ax, at->ay, buttonFlag(button, false)));
        }
        ++inputCount_;
        injectPointer(records, &*at);
        logLine("input: click b=" + std::to_string(command.b) + " n=" + std::to_string(command.n) + where);
        return;
    }

    if (command.type == Type::Down) heldButtons_.insert(button);
    if (command.type == Type::Up) heldButtons_.erase(button);
    ++inputCount_;
    if (command.type == Type::Move) {
        injectPointer({mouseRecord(at->ax, at->ay, 0)}, &*at);
    } else if (command.type == Type::Down || command.type == Type::Up) {
        injectPointer({mouseRecord(at->ax, at->ay, buttonFlag(button, command.type == Type::Down))}, &*at);
    } else {
        // Turns smaller than 1 are dropped. The vertical sign is reversed and the amount scaled,
        // so dy of 100 becomes -120; the clamp keeps huge values within int32_t before the cast.
        if (std::fabs(command.dy) >= 1)
            injectPointer({mouseRecord(at->ax, at->ay, platform::kMouseWheel,
                                       static_cast<int32_t>(std::lround(std::clamp(-command.dy * 1.2, -1e9, 1e9))))},
                          &*at);
        if (std::fabs(command.dx) >= 1)
            injectPointer({mouseRecord(at->ax, at->ay, platform::kMouseHWheel,
                                       static_cast<int32_t>(std::lround(std::clamp(command.dx * 1.2, -1e9, 1e9))))},
                          &*at);
    }
    if (command.type == Type::Down || command.type == Type::Up)
        logLine("input: " + std::string(command.type == Type::Down ? "down" : "up") + " b=" + std::to_string(command.b) +
                where);
}

// Takes mouse records only, at least one, since the failure path reads the first one's flags. A
// null at means the pointer is not being moved.
void InputInjector::injectPointer(const std::vector<InputRecord>& records, const Aim* at) {
    const std::string aimed = at ? std::to_string(at->px) + "," + std::to_string(at->py) : "the pointer";
    if (device_.send(records)) {
        const bool presses = std::any_of(records.begin(), records.end(),
                                         [](const InputRecord& r) { return (r.mouse.flags & kAnyButtonDown) != 0; });
        // Only presses are followed by a look at the real position, so moves and wheel turns cost
        // no extra query or log line.
        if (!presses) return;
        if (const auto now = device_.cursorPosition())
            logLine("input: pointer now at " + std::to_string(now->x) + "," + std::to_string(now->y) + " (aimed " +
                    aimed + ")");
        return;
    }
    // Read before any other device call, so that the error belongs to the send above.
    const int error = device_.lastError();
    const uint64_t refused = ++refusedCount_;
    // The first five refusals are logged, then each hundredth: after number 5 the next line comes
    // at number 100.
    if (refused <= 5 || refused % 100 == 0) {
        char flags[24];
        std::snprintf(flags, sizeof flags, "0x%lx", static_cast<unsigned long>(records.front().mouse.flags));
        logLine("input: SendInput refused (error " + std::to_string(error) + ", flags " + flags + " at " + aimed +
                "; " + std::to_string(refused) + " refused so far)");
    }
}

InputRecord InputInjector::keyRecord(VirtualKey vk, bool up) {
    InputRecord record;
    record.kind = InputRecord::Kind::Key;
    record.key = {vk.vk, device_.scanCode(vk.vk), (vk.extended ? platform::kKeyExtended : 0u) | (up ? platform::kKeyUp : 0u)};
    return record;
}

// Repeated downs of a held key leave one entry in the set, so release() sends a single up for it.
void InputInjector::key(VirtualKey vk, bool down) {
    // Held by key, not by the name it came with: every spelling of a key is the same key.
    if (down) heldKeys_.insert(vk);
    else heldKeys_.erase(vk);
    ++inputCount_;
    const InputRecord record = keyRecord(vk, !down);
    device_.send({&record, 1});
}

void InputInjector::combo(const InputCommand& command) {
    ++inputCount_;
    std::string joined;
    for (const auto& code : command.codes) joined += (joined.empty() ? "" : "+") + code;
    logLine("input: combo " + forLog(joined));
    std::vector<InputRecord> records;
    // Keys go down in order and up in reverse: Ctrl+V becomes Ctrl down, V down, V up, Ctrl up.
    // The batch holds its own releases, so heldKeys_ is not touched.
    for (const auto& vk : command.keys) records.push_back(keyRecord(vk, false));
    for (auto vk = command.keys.rbegin(); vk != command.keys.rend(); ++vk) records.push_back(keyRecord(*vk, true));
    if (!device_.send(records))
        logLine("input: SendInput refused a shortcut (error " + std::to_string(device_.lastError()) + ")");
}

void InputInjector::text(const InputCommand& command) {
    const auto& units = command.units;
    ++inputCount_;
    logLine("input: text " + std::to_string(command.receivedUnits) + " char(s)" +
            (units.size() < command.receivedUnits ? ", typing the first " + std::to_string(units.size()) : ""));
    // A different count later on means that a release was posted while this text was being typed.
    const uint64_t releases = releases_;
    for (std::size_t at = 0; at < units.size();) {
        if (stopping_ || releases_ != releases || !allowed()) {
            logLine("input: text stopped after " + std::to_string(at) + " char(s)");
            return;
        }
        std::size_t end = std::min(units.size(), at + kTextPiece);
        // Keeps a surrogate pair in one piece: if the 32nd unit is a first half, the piece ends
        // after 31 and the next begins with the pair. Otherwise 70 units go out as 32, 32 and 6.
        if (end < units.size() && isHighSurrogate(units[end - 1])) --end;
        std::vector<InputRecord> records;
        records.reserve((end - at) * 2);
        for (std::size_t i = at; i < end; ++i) {
            // Each unit is sent as a character, with virtual key 0, first down and then up, so
            // text leaves nothing held.
            for (const uint32_t flags : {platform::kKeyUnicode, platform::kKeyUnicode | platform::kKeyUp}) {
                InputRecord record;
                record.kind = InputRecord::Kind::Key;
                record.key = {0, units[i], flags};
                records.push_back(record);
            }
        }
        device_.send(records);
        at = end;
    }
}

void InputInjector::release() {
    std::set<VirtualKey> keys;
    std::set<int> buttons;
    // Swapped out first because key() erases from heldKeys_, which must not happen to the set
    // being walked. It also makes a second release find nothing to do.
    keys.swap(heldKeys_);
    buttons.swap(heldButtons_);
    for (const auto& vk : keys) key(vk, false);
    if (!buttons.empty()) {
        // Let go where the pointer is; when that cannot be read, without moving it at all.
        const auto now = device_.cursorPosition();
        const std::optional<Aim> at = now ? std::optional(aimAtScreen(now->x, now->y)) : std::nullopt;
        for (const int button : buttons) {
            InputRecord record = mouseRecord(at ? at->ax : 0, at ? at->ay : 0, buttonFlag(button, false));
            // With the position flags gone, only the button-up flag remains and the zero
            // coordinates have no effect.
            if (!at) record.mouse.flags &= ~kPointerBase;
            injectPointer({record}, at ? &*at : nullptr);
        }
    }
    if (!keys.empty() || !buttons.empty())
        logLine("input: released " + std::to_string(keys.size() + buttons.size()) + " held input(s)");
}

// The reverse of screenPoint(): with the target at x 100 and 1001 wide, a cursor at 600 gives 0.5.
// A cursor outside the target still gets its coordinates, below 0 or above 1, with on false.
PointerPosition InputInjector::pointerPosition() {
    const auto rect = targetRect();
    const auto cursor = device_.cursorPosition();
    if (!rect || !cursor) return {};
    const int64_t w = rect->width;
    const int64_t h = rect->height;
    // A side of one pixel or less would make the division below one by zero or by a negative
    // number.
    if (w <= 1 || h <= 1) return {};
    const double x = double(cursor->x - rect->x) / double(w - 1);
    const double y = double(cursor->y - rect->y) / double(h - 1);
    return {x >= 0 && x <= 1 && y >= 0 && y <= 1, x, y};
}

std::optional<json> CursorReporter::messageFor(const PointerPosition& now) const {
    // Compares with last_ and does not change it, so slow movement adds up until it passes the
    // threshold. On a target 1920 wide, 0.001 is just under two pixels.
    if (now.on == last_.on && std::fabs(now.x - last_.x) < 0.001 && std::fabs(now.y - last_.y) < 0.001)
        return std::nullopt;
    return json{{"t", "cursor"}, {"x", now.x}, {"y", now.y}, {"on", now.on}};
}

}  // namespace kavri_host
