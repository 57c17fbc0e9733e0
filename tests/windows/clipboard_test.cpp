#include "control/clipboard_sync.h"
#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using platform::windows::utf8FromWide;
using platform::windows::wideFromUtf8;

// Another program's side of the clipboard, through the plain API with no owner window.
bool setAsAnotherProgram(const std::wstring& text) {
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(GlobalLock(block), text.c_str(), bytes);
    GlobalUnlock(block);
    const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!set) GlobalFree(block);
    CloseClipboard();
    return set;
}

std::wstring readAsAnotherProgram() {
    if (!OpenClipboard(nullptr)) return L"<could not open>";
    std::wstring text;
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const wchar_t*>(GlobalLock(block));
        GlobalUnlock(block);
    }
    CloseClipboard();
    return text;
}

class WindowsClipboard : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(clipboard_, nullptr); }

    std::unique_ptr<platform::Clipboard> clipboard_ = platform::windows::openClipboard();
};

TEST_F(WindowsClipboard, TextGoesBothWaysWithTheOwnSequenceMarked) {
    const std::string ours = "from the phone: gr\xC3\xBC\xC3\x9F \xF0\x9F\x93\x8B";
    ASSERT_TRUE(clipboard_->setText(ours, 2s));
    EXPECT_EQ(readAsAnotherProgram(), wideFromUtf8(ours));
    EXPECT_EQ(clipboard_->ownSequence(), clipboard_->sequence());
    EXPECT_EQ(clipboard_->text(1024), ours);

    ASSERT_TRUE(setAsAnotherProgram(L"copied on the PC \u00e9"));
    EXPECT_EQ(clipboard_->text(1024), "copied on the PC \xC3\xA9");
    EXPECT_NE(clipboard_->sequence(), clipboard_->ownSequence());

    // An empty text is still a text: the clipboard then holds an empty string.
    ASSERT_TRUE(clipboard_->setText("", 2s));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_EQ(readAsAnotherProgram(), L"");
}

TEST_F(WindowsClipboard, ReadsNoFurtherThanTheLimitAndFailsWhileAnotherProgramHoldsIt) {
    ASSERT_TRUE(setAsAnotherProgram(std::wstring(70000, L'a')));
    EXPECT_EQ(clipboard_->text(65540), std::string(65540, 'a'));

    // Another program keeps the clipboard open on a thread of its own for a while.
    std::atomic<bool> opened{false};
    std::atomic<bool> close{false};
    std::thread holder([&] {
        opened = OpenClipboard(nullptr) != 0;
        while (!close) Sleep(5);
        if (opened) CloseClipboard();
    });
    while (!opened) Sleep(5);
    EXPECT_FALSE(clipboard_->setText("refused", 2s));
    close = true;
    holder.join();
    EXPECT_EQ(clipboard_->text(1024), std::string(1024, 'a'));
}

// The change rule of the sync on the real clipboard: its own sets are never reported, another
// program's change is reported once, and nothing at all at the first look of a run.
TEST_F(WindowsClipboard, OnlyOtherProgramsChangesAreReportedOnce) {
    ClipboardSync sync(clipboard_.get());
    int changes = 0;
    const ClipboardSync::Send send = [&](const nlohmann::json& message) {
        changes += message.value("t", "") == "clipboard-changed";
        return true;
    };
    uint32_t lastSeen = 0;
    ASSERT_TRUE(setAsAnotherProgram(L"before the run"));
    sync.checkChange(lastSeen, true, true, send);
    EXPECT_EQ(changes, 0);

    ASSERT_TRUE(sync.setText("from the phone"));
    sync.checkChange(lastSeen, true, true, send);
    EXPECT_EQ(changes, 0);

    ASSERT_TRUE(setAsAnotherProgram(L"copied on the PC"));
    sync.checkChange(lastSeen, true, true, send);
    sync.checkChange(lastSeen, true, true, send);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(sync.getText(), "copied on the PC");
}

}  // namespace
}  // namespace kavri_host
