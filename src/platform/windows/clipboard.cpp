#include "platform/clipboard.h"

#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <future>
#include <mutex>
#include <thread>

namespace kavri_host::platform::windows {
namespace {

constexpr UINT kSetMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"KavriHostClipboardOwner";

// The UTF-16 text of a clipboard block, never read past the block even when its terminating zero is
// missing, and at most `limit` units.
std::wstring textOfBlock(HGLOBAL block, std::size_t limit) {
    const auto* units = static_cast<const wchar_t*>(GlobalLock(block));
    if (units == nullptr) return {};
    const std::size_t capacity = std::min(GlobalSize(block) / sizeof(wchar_t), limit);
    std::wstring text(units, wcsnlen(units, capacity));
    GlobalUnlock(block);
    return text;
}

// Writes the clipboard from a message-only window on its own thread, so that the system can ask
// that owner for the text whichever thread calls.
//
// The text to set is handed over through the object, not through the message: a caller whose wait
// timed out has already returned, and the message, still queued, must not reach its freed text.
class WindowsClipboard final : public Clipboard {
public:
    WindowsClipboard() {
        std::promise<HWND> created;
        auto window = created.get_future();
        thread_ = std::thread([this, created = std::move(created)]() mutable { own(created); });
        window_ = window.get();
    }
    ~WindowsClipboard() override {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    WindowsClipboard(const WindowsClipboard&) = delete;
    WindowsClipboard& operator=(const WindowsClipboard&) = delete;

    bool ready() const { return window_ != nullptr; }

    std::string text(std::size_t limit) override {
        if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(nullptr)) return {};
        std::wstring wide;
        if (HANDLE block = GetClipboardData(CF_UNICODETEXT); block != nullptr)
            wide = textOfBlock(static_cast<HGLOBAL>(block), limit);  // a unit is at least one byte
        CloseClipboard();
        std::string utf8 = utf8FromWide(wide);
        if (utf8.size() > limit) utf8.resize(limit);
        return utf8;
    }

    bool setText(const std::string& utf8, std::chrono::milliseconds timeout) override {
        if (window_ == nullptr) return false;
        std::lock_guard one(setMutex_);
        {
            std::lock_guard lock(pendingMutex_);
            pending_ = wideFromUtf8(utf8);
            pendingReady_ = true;
        }
        DWORD_PTR result = 0;
        const LRESULT sent = SendMessageTimeoutW(window_, kSetMessage, 0, 0, SMTO_ABORTIFHUNG,
                                                 static_cast<UINT>(timeout.count()), &result);
        std::lock_guard lock(pendingMutex_);
        // Not taken in time: a late message then finds nothing to set.
        pendingReady_ = false;
        return sent != 0 && result == 1;
    }

    uint32_t sequence() override { return GetClipboardSequenceNumber(); }
    uint32_t ownSequence() override { return ownSequence_; }

private:
    void own(std::promise<HWND>& created) {
        threadId_ = GetCurrentThreadId();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WindowsClipboard::windowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassExW(&windowClass);  // made already by an earlier clipboard of this process
        HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      windowClass.hInstance, nullptr);
        if (window != nullptr) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // The thread's message queue exists from the window on, so the final WM_QUIT cannot be lost.
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        created.set_value(window);
        if (window == nullptr) return;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        DestroyWindow(window);
    }

    bool setOnOwnerThread(HWND window) {
        std::wstring text;
        {
            std::lock_guard lock(pendingMutex_);
            if (!std::exchange(pendingReady_, false)) return false;
            text.swap(pending_);
        }
        if (!OpenClipboard(window)) return false;
        bool set = false;
        if (EmptyClipboard()) {
            const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
            if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes); block != nullptr) {
                if (void* data = GlobalLock(block); data != nullptr) {
                    std::memcpy(data, text.c_str(), bytes);
                    GlobalUnlock(block);
                    set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
                }
                // The clipboard owns the block only once it took it.
                if (!set) GlobalFree(block);
            }
        }
        CloseClipboard();
        if (set) ownSequence_ = GetClipboardSequenceNumber();
        return set;
    }

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kSetMessage) {
            auto* self = reinterpret_cast<WindowsClipboard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            return self != nullptr && self->setOnOwnerThread(window) ? 1 : 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    HWND window_ = nullptr;
    std::atomic<uint32_t> ownSequence_{0};
    std::mutex setMutex_;
    std::mutex pendingMutex_;
    std::wstring pending_;       // guarded by pendingMutex_
    bool pendingReady_ = false;  // guarded by pendingMutex_
};

}  // namespace

std::unique_ptr<Clipboard> openClipboard() {
    auto clipboard = std::make_unique<WindowsClipboard>();
    if (!clipboard->ready()) return nullptr;
    return clipboard;
}

}  // namespace kavri_host::platform::windows
