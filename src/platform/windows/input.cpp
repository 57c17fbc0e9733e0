#include "platform/input.h"

#include "platform/windows/win_handles.h"
#include "platform/windows/window_geometry.h"
#include "platform/windows/windows_platform.h"

#include <vector>

namespace kavri_host::platform::windows {
namespace {

INPUT toInput(const InputRecord& record) {
    INPUT input{};
    if (record.kind == InputRecord::Kind::Mouse) {
        input.type = INPUT_MOUSE;
        input.mi.dx = record.mouse.x;
        input.mi.dy = record.mouse.y;
        // Wheel data is signed; the record field is declared unsigned.
        input.mi.mouseData = static_cast<DWORD>(record.mouse.wheelData);
        input.mi.dwFlags = record.mouse.flags;
    } else {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = record.key.vk;
        input.ki.wScan = record.key.scan;
        input.ki.dwFlags = record.key.flags;
    }
    return input;
}

class SendInputDevice final : public InputDevice {
public:
    bool send(std::span<const InputRecord> records) override {
        if (records.empty()) return true;
        std::vector<INPUT> inputs;
        inputs.reserve(records.size());
        for (const InputRecord& record : records) inputs.push_back(toInput(record));
        const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        if (sent == inputs.size()) return true;
        lastError_ = static_cast<int>(GetLastError());
        return false;
    }

    int lastError() override { return lastError_; }

    std::optional<ScreenPoint> cursorPosition() override {
        POINT point;
        if (!GetCursorPos(&point)) return std::nullopt;
        return ScreenPoint{point.x, point.y};
    }

    Rect virtualScreen() override {
        return Rect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }

    uint16_t scanCode(uint16_t vk) override { return static_cast<uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); }

    std::optional<Rect> windowBounds(WindowHandle window) override {
        return frameBounds(reinterpret_cast<HWND>(window));
    }

    bool isMinimized(WindowHandle window) override { return IsIconic(reinterpret_cast<HWND>(window)) != 0; }

    std::optional<Rect> monitorBounds(MonitorHandle monitor) override {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (monitor == 0 || !GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &info)) return std::nullopt;
        return rectFrom(info.rcMonitor);
    }

private:
    int lastError_ = 0;
};

}  // namespace

std::unique_ptr<InputDevice> makeInputDevice() { return std::make_unique<SendInputDevice>(); }

}  // namespace kavri_host::platform::windows
