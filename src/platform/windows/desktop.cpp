#include "platform/desktop.h"

#include "platform/windows/win_handles.h"
#include "platform/windows/window_geometry.h"

#include <dwmapi.h>

#include <algorithm>

namespace kavri_host::platform {
namespace {

using windows::UniqueHandle;
using windows::utf8FromWide;

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    Monitor entry;
    entry.name = utf8FromWide(info.szDevice);
    entry.rect = windows::rectFrom(info.rcMonitor);
    entry.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    entry.id = reinterpret_cast<uint64_t>(monitor);
    reinterpret_cast<std::vector<Monitor>*>(list)->push_back(std::move(entry));
    return TRUE;
}

BOOL CALLBACK addWindow(HWND window, LPARAM list) {
    if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// The file name of the program whose process made the window; empty when the process cannot be
// asked (another user's, or a protected one).
std::string executableOf(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring path(32768, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) return {};
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return utf8FromWide(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

std::string titleOf(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, title.data(), length + 1);
    title.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return utf8FromWide(title);
}

bool isCloaked(HWND window) {
    DWORD cloaked = 0;
    // Without the window manager's answer the window counts as shown.
    return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked != 0;
}

class WindowsDesktop final : public Desktop {
public:
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list;
        EnumDisplayMonitors(nullptr, nullptr, &addMonitor, reinterpret_cast<LPARAM>(&list));
        return list;
    }

    // The system lists top-level windows from the top of the stacking order down.
    std::vector<WindowInfo> windows() override {
        std::vector<HWND> handles;
        EnumWindows(&addWindow, reinterpret_cast<LPARAM>(&handles));
        std::vector<WindowInfo> list;
        for (HWND window : handles) {
            WindowInfo info;
            info.handle = reinterpret_cast<WindowHandle>(window);
            info.title = titleOf(window);
            info.rect = windows::frameBounds(window).value_or(Rect{});
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            info.pid = static_cast<int>(pid);
            info.executable = executableOf(pid);
            info.owned = GetWindow(window, GW_OWNER) != nullptr;
            info.tool = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
            info.cloaked = isCloaked(window);
            info.minimized = IsIconic(window) != 0;
            list.push_back(std::move(info));
        }
        return list;
    }

    std::optional<Rect> windowRect(WindowHandle window) override {
        return windows::frameBounds(reinterpret_cast<HWND>(window));
    }

    bool isMinimized(WindowHandle window) override { return IsIconic(reinterpret_cast<HWND>(window)) != 0; }

    bool activate(WindowHandle handle) override {
        const HWND window = reinterpret_cast<HWND>(handle);
        if (handle == 0 || !IsWindow(window)) return false;
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        // The system refuses the foreground to a process that the user is not working with; the
        // task switcher's way still brings the window up.
        if (GetForegroundWindow() != window && (!SetForegroundWindow(window) || GetForegroundWindow() != window))
            SwitchToThisWindow(window, TRUE);
        return true;
    }
};

}  // namespace

std::unique_ptr<Desktop> openDesktop() { return std::make_unique<WindowsDesktop>(); }

}  // namespace kavri_host::platform
