/*
 * Checks the clipboard exchange with a viewer: how text is cut, how get and set messages are
 * answered, and when a change made by another program is reported. Messages go through
 * ClipboardSync, which reads and writes a fake clipboard and hands its replies to a callback that
 * collects them. A paste takes a second path, through the InputInjector to a fake input device.
 * Two limits are at work: the text itself is cut to 65536 bytes, and the whole answer, once
 * written as JSON, must not exceed 65536 bytes either.
 */
#include "control/clipboard_sync.h"

#include "control/input_injector.h"
#include "control/utf16.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_input_device.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;

TEST(CutUtf8, NeverEndsInsideACharacter) {
    const std::string ascii(70000, 'a');
    EXPECT_EQ(cutUtf8(ascii, 65536).size(), 65536u);
    // "é" (2 bytes) and "😀" (4 bytes) across the limit.
    for (const std::string& wide : {std::string("\xC3\xA9"), std::string("\xF0\x9F\x98\x80")}) {
        // Takes each start that leaves the character straddling the limit: 65535 for the two-byte
        // one, 65533 to 65535 for the four-byte one. The whole character has to go.
        for (size_t before = 65536 - wide.size() + 1; before < 65536; ++before) {
            const std::string text = std::string(before, 'a') + wide + "tail";
            EXPECT_EQ(cutUtf8(text, 65536), std::string(before, 'a')) << before;
        }
        // Here the character ends exactly at byte 65536, so it has to stay.
        const std::string fits = std::string(65536 - wide.size(), 'a') + wide + "tail";
        EXPECT_EQ(cutUtf8(fits, 65536), std::string(65536 - wide.size(), 'a') + wide);
    }
    EXPECT_EQ(cutUtf8("short", 65536), "short");
}

class ClipboardSyncTest : public ::testing::Test {
protected:
    ClipboardSyncTest() { device.monitors[1] = {0, 0, 100, 100}; }

    std::vector<json> handle(const json& message) {
        std::vector<json> sent;
        sync.handle(message, &injector, [&](const json& m) {
            sent.push_back(m);
            return true;
        });
        // The paste keys are sent by the injector's worker, so device.calls may be read only once
        // it is idle.
        injector.waitIdle();
        return sent;
    }

    testing::LogCapture log;
    fakes::FakeClipboard clipboard;
    fakes::FakeInputDevice device;
    // Declared after device because it keeps using it; members are destroyed in reverse order, so
    // the injector goes first.
    InputInjector injector{device};
    ClipboardSync sync{&clipboard};
};

TEST_F(ClipboardSyncTest, GetAnswersTheTextCutToTheLimit) {
    clipboard.current = std::string(70000, 'x');
    EXPECT_EQ(sync.getText().size(), 65536u);
    const auto sent = handle({{"t", "clipboard-get"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "clipboard");
}

// The answer must go out in one channel message of at most 65536 bytes, or the phone hears nothing.
TEST_F(ClipboardSyncTest, TheAnswerFitsOneChannelMessage) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string emojis;
    while (emojis.size() < 70000) emojis += emoji;
    // minimumBytes sits just under what one message can carry, so cutting too much fails as well.
    // A control character takes six bytes in JSON, and 65536 / 6 is 10922, hence 10900; a bad byte
    // is written as a three-byte U+FFFD, and 65536 / 3 is 21845, hence 21800.
    const struct {
        const char* what;
        std::string text;
        std::size_t minimumBytes;  // of the text that arrives
        std::size_t characterBytes;
    } cases[] = {
        {"ascii", std::string(70000, 'x'), 65500, 1},
        {"four-byte characters", emojis, 65480, 4},
        {"quotes written as two bytes each", std::string(70000, '"'), 32750, 1},
        {"control characters written as six bytes each", std::string(70000, '\x01'), 10900, 1},
        {"bytes that are no UTF-8", std::string(70000, '\xFF'), 21800, 1},
        {"short", "short text", 10, 1},
    };
    for (const auto& c : cases) {
        clipboard.current = c.text;
        const auto sent = handle({{"t", "clipboard-get"}});
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const auto text = sent[0]["text"].get<std::string>();
        // The replace handler is needed for the bytes that are no UTF-8: the default one throws on
        // them.
        EXPECT_LE(sent[0].dump(-1, ' ', false, json::error_handler_t::replace).size(), 65536u) << c.what;
        EXPECT_GE(text.size(), c.minimumBytes) << c.what;
        EXPECT_EQ(c.text.compare(0, text.size(), text), 0) << c.what << ": a start of the text";
        EXPECT_EQ(text.size() % c.characterBytes, 0u) << c.what << ": whole characters";
    }
}

TEST_F(ClipboardSyncTest, SetPutsTextAndPastesWhenAsked) {
    auto sent = handle({{"t", "clipboard-set"}, {"s", "héllo 😀"}, {"paste", true}});
    EXPECT_EQ(sent, std::vector<json>{(json{{"t", "clipboard-set"}, {"ok", true}})});
    EXPECT_EQ(clipboard.current, "héllo 😀");
    // Counts UTF-16 units, not bytes: five letters, a space and two units for the emoji make 8,
    // while the string has 11 bytes.
    EXPECT_TRUE(log.hasLineEndingWith("clipboard: set from the viewer (8 chars)"));
    ASSERT_EQ(device.calls.size(), 1u);  // Ctrl+V down, V down, V up, Ctrl up
    EXPECT_EQ(device.calls[0].size(), 4u);
    EXPECT_EQ(device.calls[0][0].key.vk, 162);
    EXPECT_EQ(device.calls[0][1].key.vk, 'V');

    // Without "s" the clipboard is emptied rather than the message ignored, and without "paste" no
    // keys are sent.
    sent = handle({{"t", "clipboard-set"}});
    EXPECT_EQ(sent[0]["ok"], true);
    EXPECT_EQ(clipboard.current, "");
    EXPECT_TRUE(log.hasLineEndingWith("clipboard: set from the viewer (0 chars)"));

    clipboard.refuse = true;
    sent = handle({{"t", "clipboard-set"}, {"s", "x"}, {"paste", true}});
    EXPECT_EQ(sent[0]["ok"], false);
    EXPECT_EQ(device.calls.size(), 1u) << "nothing pasted after a failed set";
    EXPECT_TRUE(log.hasLineEndingWith("clipboard: could not set it (another app has it open)"));

    // The clipboard still refuses here, and a set that got that far would answer ok false. No
    // answer at all means the wrong type stopped the message earlier.
    EXPECT_TRUE(handle({{"t", "clipboard-set"}, {"s", 5}}).empty());
    EXPECT_TRUE(handle({{"t", "clipboard-set"}, {"paste", "yes"}}).empty());
}

TEST_F(ClipboardSyncTest, OnlyOtherProgramsChangesAreReportedOnceAndOnlyWhenSomeoneCanAct) {
    // Carries the state from one check to the next. It starts at 0, and the first check takes what
    // is already there as its starting point.
    uint32_t lastSeen = 0;
    int reported = 0;
    const auto check = [&](bool allowed, bool connected) {
        sync.checkChange(lastSeen, allowed, connected, [&](const json& m) {
            EXPECT_EQ(m, (json{{"t", "clipboard-changed"}}));
            ++reported;
            return true;
        });
    };
    clipboard.copyElsewhere("before the run");
    check(true, true);
    EXPECT_EQ(reported, 0) << "the state at the start is no change";
    sync.setText("from the phone");
    check(true, true);
    EXPECT_EQ(reported, 0) << "our own set";
    clipboard.copyElsewhere("copied on the PC");
    check(true, true);
    check(true, true);
    EXPECT_EQ(reported, 1);
    clipboard.copyElsewhere("while control is off");
    // A change that cannot be acted on is used up by this check, so turning control back on does
    // not report it late.
    check(false, true);
    check(true, true);
    clipboard.copyElsewhere("while nobody watches");
    check(true, false);
    check(true, true);
    EXPECT_EQ(reported, 1);
}

TEST(ClipboardSyncWithoutDisplay, ReadsNothingAndSetsNothingQuietly) {
    testing::LogCapture log;
    // With no clipboard a set fails without a log line, unlike the refusal above, which is logged.
    ClipboardSync sync(nullptr);
    EXPECT_EQ(sync.getText(), "");
    EXPECT_FALSE(sync.setText("x"));
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kavri_host
