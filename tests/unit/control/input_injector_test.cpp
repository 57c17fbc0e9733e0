/*
 * Feeds JSON control messages to an InputInjector and checks the records that reach a fake device,
 * together with the log lines and counters. Messages are carried out by the injector's worker
 * thread, so a test reads results only after waitIdle. Pointer positions arrive as fractions of
 * the target monitor or window, become a screen pixel, and are then scaled to 0..65535 over the
 * whole desktop. Each entry in device.calls is one send with its records. The worker tests hold
 * that thread inside a send to see what happens to messages that queue up behind it.
 */
#include "control/input_injector.h"

#include "fakes/fake_input_device.h"

#include <gmock/gmock.h>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;
using platform::InputRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Flag bits expected on a pointer record that carries a position. A button release sent without
// them leaves the pointer where it is.
constexpr uint32_t kBase = 0xC001;

class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest() {
        // Fills the desktop the tests start with, so the last pixel is 1919,1079 and those two
        // numbers are the divisors in the expected positions.
        device.monitors[7] = {0, 0, 1920, 1080};
        injector.setTargetMonitor(7);
    }

    // Handles the message and returns what it logged.
    std::string handle(const json& message) {
        ::testing::internal::CaptureStdout();
        // The capture stays open until the worker is idle, since lines written from its thread
        // would otherwise be lost. Only one capture can be open at a time, so tests that hold
        // their own call injector.handle directly.
        injector.handle(message);
        injector.waitIdle();
        return ::testing::internal::GetCapturedStdout();
    }

    static InputRecord mouse(int32_t x, int32_t y, uint32_t flag, int32_t wheel = 0) {
        InputRecord r;
        r.mouse = {x, y, wheel, kBase | flag};
        return r;
    }
    // Takes the flags before the scan code, while the record stores them the other way round. The
    // scan codes expected from the fake device are the key code plus 1000, so 162 goes with 1162.
    static InputRecord key(uint16_t vk, uint32_t flags, uint16_t scan) {
        InputRecord r;
        r.kind = InputRecord::Kind::Key;
        r.key = {vk, scan, flags};
        return r;
    }

    fakes::FakeInputDevice device;
    // Must come after device: the injector is then destroyed first, while the device it sends to
    // still exists.
    InputInjector injector{device};
};

TEST_F(InputInjectorTest, PointerIsClampedRoundedAndMadeAbsolute) {
    handle({{"t", "move"}, {"x", 1.4}, {"y", -0.2}});
    ASSERT_EQ(device.calls.size(), 1u);
    EXPECT_THAT(device.calls[0], ElementsAre(mouse(65535, 0, 0)));  // 1919,0

    // A desktop spanning -1920..1919: screen x 0 lands at 1920 * 65535 / 3839.
    device.desk = {-1920, 0, 3840, 1080};
    device.monitors[7] = {0, 0, 1920, 1080};
    handle({{"t", "move"}, {"x", 0}, {"y", 0.5}});
    EXPECT_EQ(device.calls[1][0].mouse.x, 32776);
    // 0.5 of 1079 is 539.5, which rounds to pixel 540. Scaling to 65535 drops the fraction
    // instead: 32797.9 becomes 32797.
    EXPECT_EQ(device.calls[1][0].mouse.y, 540 * 65535 / 1079);
    EXPECT_EQ(injector.inputCount(), 2u);
}

TEST_F(InputInjectorTest, ClicksAreClampedButLoggedAsReceived) {
    const std::string log = handle({{"t", "click"}, {"x", 0.5}, {"y", 0.5}, {"b", 5}, {"n", 7}});
    ASSERT_EQ(device.calls.size(), 1u);
    // n 7 is cut to three clicks of a down and an up each, which makes six records, and b 5 falls
    // back to the right button. The log keeps the numbers as they came.
    ASSERT_EQ(device.calls[0].size(), 6u);
    EXPECT_EQ(device.calls[0][0].mouse.flags, kBase | platform::kMouseRightDown);
    EXPECT_EQ(device.calls[0][1].mouse.flags, kBase | platform::kMouseRightUp);
    EXPECT_THAT(log, HasSubstr("input: click b=5 n=7 at 960,540\n"));
    // The fake cursor does not follow the records, so the position read back stays at 0,0.
    EXPECT_THAT(log, HasSubstr("input: pointer now at 0,0 (aimed 960,540)\n"));

    // Missing members count as 0, which gives the left button at the top left corner, and n 0 is
    // raised to one click.
    handle({{"t", "click"}, {"n", 0}});
    EXPECT_THAT(device.calls[1], ElementsAre(mouse(0, 0, platform::kMouseLeftDown), mouse(0, 0, platform::kMouseLeftUp)));
}

TEST_F(InputInjectorTest, WheelTurnsOnlyFromOneUnitEachWay) {
    handle({{"t", "wheel"}, {"dy", 100}, {"dx", -10}});
    ASSERT_EQ(device.calls.size(), 2u);
    EXPECT_EQ(device.calls[0][0].mouse.flags, kBase | platform::kMouseWheel);
    // Wheel distances are scaled by 1.2, and the vertical one changes sign because a positive turn
    // scrolls up in Windows: 100 becomes -120, while -10 sideways becomes -12.
    EXPECT_EQ(device.calls[0][0].mouse.wheelData, -120);
    EXPECT_EQ(device.calls[1][0].mouse.flags, kBase | platform::kMouseHWheel);
    EXPECT_EQ(device.calls[1][0].mouse.wheelData, -12);
    // 0.5 scales to 0.6, less than one unit, so neither direction sends anything and the message
    // is not counted.
    handle({{"t", "wheel"}, {"dy", 0.5}, {"dx", 0.5}});
    EXPECT_EQ(device.calls.size(), 2u);
    EXPECT_EQ(injector.inputCount(), 2u);
}

TEST_F(InputInjectorTest, WrongTypedMembersStopTheMessage) {
    // A wrong type drops the message without a record, a count or a log line, unlike a number out
    // of range, which is clamped, or a missing member, which gets a default. A button of 1.5
    // counts as a wrong type too.
    for (const json& message : {
             json{{"t", "move"}, {"x", "0.5"}},
             json{{"t", "down"}, {"b", "1"}},
             json{{"t", "down"}, {"b", 1.5}},
             json{{"t", "click"}, {"n", true}},
             json{{"t", "wheel"}, {"dy", "3"}},
             json{{"t", "key"}, {"code", "KeyA"}, {"down", 1}},
             json{{"t", "key"}, {"code", 65}},
             json{{"t", "text"}, {"s", 5}},
             json{{"t", "combo"}, {"keys", "KeyA"}},
             json{{"t", 3}},
             json::array({1, 2}),
         }) {
        EXPECT_EQ(handle(message), "") << message.dump();
    }
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(injector.inputCount(), 0u);
    EXPECT_EQ(handle({{"t", "release-all"}}), "");  // nothing was held
}

TEST_F(InputInjectorTest, PointerWithoutTargetOrOnAMinimisedWindowIsDropped) {
    // Target 0 means no target, so there is no rectangle to place the click in.
    injector.setTargetMonitor(0);
    handle({{"t", "click"}});
    device.windows[42] = {100, 100, 400, 300};
    device.minimized[42] = true;
    injector.setTargetWindow(42);
    handle({{"t", "down"}});
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(injector.inputCount(), 0u);

    device.minimized[42] = false;
    handle({{"t", "move"}, {"x", 1}, {"y", 1}});
    ASSERT_EQ(device.calls.size(), 1u);
    // The window starts at 100,100 and is 400 by 300, so fraction 1 is its last pixel: 100 + 399
    // and 100 + 299.
    EXPECT_EQ(device.calls[0][0].mouse.x, 499 * 65535 / 1919);
    EXPECT_EQ(device.calls[0][0].mouse.y, 399 * 65535 / 1079);
}

TEST_F(InputInjectorTest, KeysAndCombosBecomeKeyRecords) {
    handle({{"t", "key"}, {"code", "ArrowLeft"}, {"down", true}});
    EXPECT_THAT(device.calls.back(), ElementsAre(key(37, platform::kKeyExtended, 1037)));
    handle({{"t", "key"}, {"code", "NoSuchKey"}, {"down", true}});
    EXPECT_EQ(device.calls.size(), 1u);

    // 7 is skipped as it is no string, Nope is logged but presses nothing, and F3 and F4 fall
    // beyond the limit. The four keys left go down in order and up in reverse, so the modifier is
    // held around the others.
    const std::string log =
        handle({{"t", "combo"}, {"keys", {"ControlLeft", "Nope", 7, "KeyC", "F1", "F2", "F3", "F4"}}});
    EXPECT_EQ(log, "input: combo ControlLeft+Nope+KeyC+F1+F2\n");
    EXPECT_THAT(device.calls.back(),
                ElementsAre(key(162, 0, 1162), key(0x43, 0, 1067), key(112, 0, 1112), key(113, 0, 1113),
                            key(113, platform::kKeyUp, 1113), key(112, platform::kKeyUp, 1112),
                            key(0x43, platform::kKeyUp, 1067), key(162, platform::kKeyUp, 1162)));
    EXPECT_EQ(handle({{"t", "combo"}, {"keys", {"Nope"}}}), "");

    device.refuse = true;
    EXPECT_EQ(handle({{"t", "combo"}, {"keys", {"Enter"}}}),
              "input: combo Enter\ninput: SendInput refused a shortcut (error 5)\n");
    // Counts ArrowLeft, the first combo and the refused Enter: a refusal by the device still
    // counts, while a message without a known key does not.
    EXPECT_EQ(injector.inputCount(), 3u);
    device.refuse = false;
    EXPECT_EQ(handle({{"t", "combo"}, {"keys", {"ControlLeft", "x\nforged"}}}), "input: combo ControlLeft+x\\nforged\n")
        << "outside codes stay on their line";
}

TEST_F(InputInjectorTest, TextTravelsAsUtf16UnitsIncludingSurrogatesAndBadBytes) {
    EXPECT_EQ(handle({{"t", "text"}, {"s", "aé😀"}}), "input: text 4 char(s)\n");
    std::vector<uint16_t> units;
    // Each UTF-16 unit is a press followed by its release with the same scan value, hence the step
    // of two. The emoji takes two units, which is why four characters are logged.
    for (size_t i = 0; i < device.calls[0].size(); i += 2) {
        EXPECT_EQ(device.calls[0][i].key.flags, platform::kKeyUnicode);
        EXPECT_EQ(device.calls[0][i + 1].key.flags, platform::kKeyUnicode | platform::kKeyUp);
        EXPECT_EQ(device.calls[0][i].key.scan, device.calls[0][i + 1].key.scan);
        units.push_back(device.calls[0][i].key.scan);
    }
    EXPECT_THAT(units, ElementsAre(0x61, 0xE9, 0xD83D, 0xDE00));

    EXPECT_EQ(handle({{"t", "text"}, {"s", ""}}), "input: text 0 char(s)\n");
    EXPECT_EQ(device.calls.size(), 1u);
    // Invalid UTF-8 cannot travel as a JSON string, so feed the injector's converter directly.
    EXPECT_EQ(handle(json{{"t", "text"}, {"s", std::string("x\xC3")}}), "input: text 2 char(s)\n");
    // Records 0 and 1 are the press and release of x, so record 2 is the press for the broken
    // byte, typed as U+FFFD.
    EXPECT_EQ(device.calls.back()[2].key.scan, 0xFFFD);
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverythingHeldOnce) {
    handle({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", 0}});
    handle({{"t", "down"}, {"b", 2}});
    handle({{"t", "up"}, {"b", 2}});
    handle({{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}});
    device.calls.clear();
    // The button is let go where the pointer is now, not at 960,540 where it went down, so the
    // release does not drag it back.
    device.cursor = platform::ScreenPoint{100, 200};

    const std::string log = handle({{"t", "release-all"}});
    EXPECT_THAT(log, HasSubstr("input: released 2 held input(s)\n"));
    ASSERT_EQ(device.calls.size(), 2u);
    EXPECT_THAT(device.calls[0], ElementsAre(key(160, platform::kKeyUp, 1160)));
    EXPECT_THAT(device.calls[1], ElementsAre(mouse(100 * 65535 / 1919, 200 * 65535 / 1079, platform::kMouseLeftUp)));
    EXPECT_EQ(handle({{"t", "release-all"}}), "");
    EXPECT_EQ(device.calls.size(), 2u);
}

TEST_F(InputInjectorTest, EverySpellingOfAKeyIsHeldAsThatOneKey) {
    handle({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    // The number after F is read up to the first other character, so F1x0, F1xx100 and the rest
    // all mean F1. Held keys have to be remembered by key and not by spelling, or this loop would
    // leave 200 entries to release.
    for (int i = 0; i < 200; ++i) handle({{"t", "key"}, {"code", "F1" + std::string(1 + i % 7, 'x') + std::to_string(i * 100)}, {"down", true}});
    handle({{"t", "key"}, {"code", "F01"}, {"down", true}});
    handle({{"t", "key"}, {"code", "Fx"}, {"down", true}});  // unknown: neither pressed nor held
    device.calls.clear();

    EXPECT_EQ(handle({{"t", "release-all"}}), "input: released 2 held input(s)\n");
    EXPECT_THAT(device.calls, ElementsAre(ElementsAre(key(0x41, platform::kKeyUp, 1065)),
                                          ElementsAre(key(112, platform::kKeyUp, 1112))));
    // A key let go under another spelling is no longer held.
    handle({{"t", "key"}, {"code", "F1"}, {"down", true}});
    handle({{"t", "key"}, {"code", "F1yz"}, {"down", false}});
    EXPECT_EQ(handle({{"t", "release-all"}}), "");
}

TEST_F(InputInjectorTest, ReleaseWhereThePointerCannotBeReadLeavesItWhereItIs) {
    handle({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", 1}});
    device.calls.clear();
    // With no position to aim at, the release goes out as the bare button flag without kBase.
    device.cursor.reset();
    EXPECT_EQ(handle({{"t", "release-all"}}), "input: released 1 held input(s)\n");
    ASSERT_EQ(device.calls.size(), 1u);
    EXPECT_EQ(device.calls[0][0].mouse.flags, platform::kMouseMiddleUp) << "no move to 0,0 with it";
}

// What one text message typed, as UTF-16 units, across all the calls it took.
std::vector<uint16_t> typedUnits(const std::vector<std::vector<InputRecord>>& calls) {
    std::vector<uint16_t> units;
    // Releases carry kKeyUp as well and so fail the exact flag match, which counts each unit once
    // and leaves out ordinary keys.
    for (const auto& call : calls)
        for (const auto& record : call)
            if (record.kind == InputRecord::Kind::Key && record.key.flags == platform::kKeyUnicode) units.push_back(record.key.scan);
    return units;
}

TEST_F(InputInjectorTest, LongTextIsCutToTheCapAtAWholeCharacter) {
    EXPECT_EQ(handle({{"t", "text"}, {"s", std::string(1500, 'a')}}), "input: text 1500 char(s), typing the first 1024\n");
    EXPECT_EQ(typedUnits(device.calls), std::vector<uint16_t>(1024, 'a'));

    device.calls.clear();
    // The emoji would take units 1024 and 1025, one past the cap, so both halves are left out.
    // With 1022 letters, as below, it ends exactly at 1024 and only the c is lost.
    handle({{"t", "text"}, {"s", std::string(1023, 'b') + "😀c"}});
    EXPECT_EQ(typedUnits(device.calls), std::vector<uint16_t>(1023, 'b')) << "no lone half of the emoji";
    device.calls.clear();
    handle({{"t", "text"}, {"s", std::string(1022, 'b') + "😀c"}});
    const auto units = typedUnits(device.calls);
    ASSERT_EQ(units.size(), 1024u);
    EXPECT_EQ(units[1022], 0xD83D);
    EXPECT_EQ(units[1023], 0xDE00);
}

// Holds the injector's worker inside the device's first text call until the test lets it go, as
// a slow keymap change would.
class InputInjectorWorkerTest : public InputInjectorTest {
protected:
    InputInjectorWorkerTest() {
        device.onSend = [this](std::span<const InputRecord> records) {
            // Only text is held; keys and pointer records pass straight through, even while the
            // gate is closed.
            if (records.empty() || records[0].key.flags != platform::kKeyUnicode) return;
            std::unique_lock lock(gateMutex);
            typing = true;
            gateChanged.notify_all();
            // The time limit keeps a failing test from hanging. Once open is set it stays set, so
            // the later pieces of the text go through without waiting.
            gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        };
    }
    // Starts a text of n characters and waits until the worker is held in its first piece.
    void startTyping(size_t n, InputInjector& into) {
        into.handle({{"t", "text"}, {"s", std::string(n, 'a')}});
        std::unique_lock lock(gateMutex);
        // By now the worker has taken the text off the queue, so messages sent after this wait
        // behind it and none can overtake it.
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return typing; }));
    }
    void letGo() {
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        gateChanged.notify_all();
    }
    bool stillHeld() {
        std::lock_guard lock(gateMutex);
        return !open;
    }

    // These go before the base class's injector does, so a test has to call letGo and wait for
    // idle before it ends.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    // typing and open are never set back, so one test can hold the worker only once.
    bool typing = false;
    bool open = false;
};

TEST_F(InputInjectorWorkerTest, MessagesWaitBehindTypingInOrderWithMovesCollapsed) {
    startTyping(100, injector);
    // Neighbouring moves in the queue collapse into the last one. The key in between keeps the two
    // runs apart, so it is pressed with the pointer at 0.3 and not at 1.0.
    for (const double x : {0.1, 0.2, 0.3}) injector.handle({{"t", "move"}, {"x", x}, {"y", 0}});
    injector.handle({{"t", "key"}, {"code", "KeyB"}, {"down", true}});
    for (const double x : {0.4, 1.0}) injector.handle({{"t", "move"}, {"x", x}, {"y", 0}});
    EXPECT_TRUE(stillHeld()) << "the caller was held up by the typing";
    letGo();
    injector.waitIdle();

    EXPECT_EQ(typedUnits(device.calls).size(), 100u);
    // A piece holds up to 32 characters, so 100 make 32, 32, 32 and 4.
    ASSERT_EQ(device.calls.size(), 4u + 3u);  // 100 characters in four pieces, then the three waiting
    EXPECT_THAT(device.calls[4], ElementsAre(mouse(576 * 65535 / 1919, 0, 0)));  // 0.3 of 1919 rounds to 576
    EXPECT_THAT(device.calls[5], ElementsAre(key(0x42, 0, 1066)));
    EXPECT_THAT(device.calls[6], ElementsAre(mouse(65535, 0, 0)));
    // The text, two moves and the key; the moves that were collapsed away are not counted.
    EXPECT_EQ(injector.inputCount(), 4u);
}

TEST_F(InputInjectorWorkerTest, ReleaseAllCutsTypingShortAndDropsWhatWaits) {
    handle({{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}});
    ::testing::internal::CaptureStdout();
    startTyping(500, injector);
    injector.handle({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
    injector.handle({{"t", "click"}, {"x", 0.5}, {"y", 0.5}});
    // Called while the worker is stuck, so it must not wait for it. The move and the click are
    // dropped at once, the piece under way is finished, and then Shift is let go.
    injector.releaseAll();
    letGo();
    injector.waitIdle();
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(typedUnits(device.calls).size(), 32u) << "only the piece under way";
    EXPECT_THAT(device.calls.back(), ElementsAre(key(160, platform::kKeyUp, 1160)));
    EXPECT_THAT(log, HasSubstr("input: release-all dropped 2 waiting message(s)\n"));
    EXPECT_THAT(log, HasSubstr("input: text stopped after 32 char(s)\n"));
    EXPECT_THAT(log, HasSubstr("input: released 1 held input(s)\n"));
}

TEST_F(InputInjectorWorkerTest, ControlGoingOffStopsTypingAndRefusesWhatWaits) {
    // Declared outside the block so that it outlives the injector, which keeps a pointer to it.
    std::atomic<bool> allowed{true};
    ::testing::internal::CaptureStdout();
    {
        InputInjector gated(device, &allowed);
        gated.setTargetMonitor(7);
        startTyping(500, gated);
        // The release-all behind it drops this key, so it is never refused. KeyD comes after the
        // release and is still waiting when control goes off.
        gated.handle({{"t", "key"}, {"code", "KeyC"}, {"down", true}});
        gated.handle({{"t", "release-all"}});
        gated.handle({{"t", "key"}, {"code", "KeyD"}, {"down", true}});
        allowed = false;
        // Refused at the door, as the router does: only input messages count.
        gated.refuse({{"t", "move"}});
        gated.refuse({{"t", "text"}, {"s", "x"}});
        gated.refuse({{"t", "windows"}});
        gated.refuse({{"t", "key"}, {"code", 5}});
        gated.refuse({{"t", "release-all"}});
        letGo();
        gated.waitIdle();
        EXPECT_EQ(typedUnits(device.calls).size(), 32u);
        EXPECT_EQ(device.calls.size(), 1u) << "KeyD was refused; release-all still ran, with nothing held";
        // The move, the text and KeyD. The windows message is no input, the key with a number as
        // its code is malformed, and release-all is not refused.
        EXPECT_EQ(gated.controlOffCount(), 3u);
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("input: refused 3 message(s) while control is off (3 refused so far)\n"));
    EXPECT_EQ(log.find("refused 1 message"), std::string::npos) << "one line for the burst";
}

TEST_F(InputInjectorWorkerTest, TooManyWaitingAreDroppedWithOneLine) {
    ::testing::internal::CaptureStdout();
    {
        InputInjector busy(device);
        busy.setTargetMonitor(7);
        startTyping(10, busy);
        // The held text no longer takes a place in the queue, so exactly kCapacity of these keys
        // fit and 44 do not.
        for (size_t i = 0; i < InputQueue::kCapacity + 44; ++i)
            busy.handle({{"t", "key"}, {"code", "KeyE"}, {"down", i % 2 == 0}});
        EXPECT_EQ(busy.overflowCount(), 44u);
        letGo();
        busy.waitIdle();
        // The ten characters fit in one piece, which is the 1; the waiting keys follow with one
        // call each.
        EXPECT_EQ(device.calls.size(), 1 + InputQueue::kCapacity);
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("input: dropped 44 message(s), too many waiting (44 dropped so far)\n"));
}

TEST_F(InputInjectorTest, RefusedPointerInjectionsAreCountedAndLoggedSparingly) {
    device.refuse = true;
    std::string log;
    for (int i = 0; i < 120; ++i) log += handle({{"t", "move"}, {"x", 0}, {"y", 0}});
    EXPECT_EQ(injector.refusedCount(), 120u);
    EXPECT_THAT(log, HasSubstr("input: SendInput refused (error 5, flags 0xc001 at 0,0; 1 refused so far)\n"));
    EXPECT_THAT(log, HasSubstr("; 5 refused so far)\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("; 6 refused so far)")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("; 99 refused so far)")));
    EXPECT_THAT(log, HasSubstr("; 100 refused so far)\n"));
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    // Refusals 1 to 5 and the hundredth get a line, so 120 of them leave six.
    EXPECT_EQ(lines, 6u);
}

TEST(CursorReport, SentOnlyOnChangeAndAgainAfterAPeerReset) {
    fakes::FakeInputDevice device;
    InputInjector injector(device);
    CursorReporter reporter;
    EXPECT_FALSE(injector.pointerPosition().on);  // no target

    device.monitors[1] = {100, 0, 201, 101};
    injector.setTargetMonitor(1);
    device.cursor = platform::ScreenPoint{150, 100};
    const PointerPosition now = injector.pointerPosition();
    EXPECT_TRUE(now.on);
    // The pointer is 50 pixels into a monitor 201 wide, and 50 / 200 is 0.25. Dividing by the size
    // less one makes the last pixel 1.0, matching how incoming fractions are placed.
    EXPECT_DOUBLE_EQ(now.x, 0.25);
    EXPECT_DOUBLE_EQ(now.y, 1.0);
    const auto message = reporter.messageFor(now);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (json{{"t", "cursor"}, {"x", 0.25}, {"y", 1.0}, {"on", true}}));
    EXPECT_TRUE(reporter.messageFor(now)) << "not sent yet, so still due";
    // Only sent records a position as delivered; messageFor by itself changes nothing, so a
    // message that failed to go out stays due.
    reporter.sent(now);
    EXPECT_FALSE(reporter.messageFor(now));
    // Compared with the last position sent, 0.25: a step of 0.0009 is too small to report, while
    // 0.001 is enough.
    EXPECT_FALSE(reporter.messageFor({true, 0.2509, 1.0}));
    EXPECT_TRUE(reporter.messageFor({true, 0.251, 1.0}));

    device.cursor = platform::ScreenPoint{50, 50};
    const PointerPosition outside = injector.pointerPosition();
    EXPECT_FALSE(outside.on);
    // (50 - 100) / 200, not clamped as incoming positions are; the on flag is what says the
    // pointer is off the target.
    EXPECT_DOUBLE_EQ(outside.x, -0.25);  // sent as computed
    reporter.reset();
    // After a reset there is nothing to compare with, so even a default position is due and a new
    // peer gets a first report.
    EXPECT_TRUE(reporter.messageFor(PointerPosition{}));
}

}  // namespace
}  // namespace kavri_host
