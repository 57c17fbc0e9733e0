#include "platform/main_loop.h"

#include "platform/windows/win_handles.h"

#include <deque>
#include <mutex>
#include <utility>

namespace kavri_host::platform {
namespace {

constexpr UINT kWakeMessage = WM_APP + 3;
constexpr wchar_t kClassName[] = L"KavriHostMainLoop";

// The Win32 message loop of the thread that made it. Closures wait in the loop's own queue and one
// posted message wakes the loop for all that wait, so a burst of posts cannot fill the thread's
// message queue, and closures still waiting at the end are dropped rather than leaked with their
// messages. The window is a hidden top-level one: the system tells those that the session ends.
class Win32MainLoop final : public MainLoop {
public:
    Win32MainLoop() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Win32MainLoop::windowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassExW(&windowClass);  // a second loop finds the class made already
        window_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, this);
    }
    ~Win32MainLoop() override {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    Win32MainLoop(const Win32MainLoop&) = delete;
    Win32MainLoop& operator=(const Win32MainLoop&) = delete;

    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(work));
        wakeLocked();
    }

    void onTermination(std::function<void()> handler) override { terminationHandler_ = std::move(handler); }

    void run() override {
        {
            // A quit that came before run() ends this run at once, and only this one.
            std::lock_guard lock(mutex_);
            if (std::exchange(quitRequested_, false)) return;
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    void quit() override {
        std::lock_guard lock(mutex_);
        quitRequested_ = true;
        wakeLocked();
    }

private:
    void wakeLocked() {
        if (wakePending_ || window_ == nullptr) return;
        wakePending_ = PostMessageW(window_, kWakeMessage, 0, 0) != 0;
    }

    // Closures posted while these run wait for the next wake, so none runs inside another.
    void runWaiting() {
        std::deque<std::function<void()>> batch;
        bool quit = false;
        {
            std::lock_guard lock(mutex_);
            wakePending_ = false;
            batch.swap(waiting_);
            quit = std::exchange(quitRequested_, false);
        }
        for (auto& work : batch)
            if (work) work();
        if (quit) PostQuitMessage(0);
    }

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* loop = reinterpret_cast<Win32MainLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (loop == nullptr) return DefWindowProcW(window, message, wParam, lParam);
        switch (message) {
        case kWakeMessage:
            loop->runWaiting();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wParam != 0 && loop->terminationHandler_) loop->terminationHandler_();
            return 0;
        case WM_CLOSE:
            if (loop->terminationHandler_) loop->terminationHandler_();
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;  // guarded by mutex_
    bool quitRequested_ = false;                 // guarded by mutex_
    bool wakePending_ = false;                   // guarded by mutex_
    std::function<void()> terminationHandler_;
};

}  // namespace

std::unique_ptr<MainLoop> makeMainLoop() { return std::make_unique<Win32MainLoop>(); }

}  // namespace kavri_host::platform
