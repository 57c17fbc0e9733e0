#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host::windows_test {

// A window of the test's own, painted one colour, that records the mouse buttons pressed in it.
class TestWindow {
public:
    struct Options {
        RECT rect{100, 100, 400, 300};  // screen rectangle of the whole window
        COLORREF colour = RGB(30, 160, 90);
        std::wstring title = L"Kavri test window";
        DWORD style = WS_POPUP | WS_VISIBLE;
        DWORD exStyle = WS_EX_TOPMOST;
        HWND owner = nullptr;
    };
    struct Press {
        UINT message = 0;  // WM_LBUTTONDOWN, WM_RBUTTONDOWN, …
        POINT client{};
    };

    TestWindow();
    explicit TestWindow(const Options& options);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND handle() const { return window_; }
    const std::vector<Press>& presses() const { return presses_; }
    const std::wstring& typed() const { return typed_; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    HBRUSH brush_ = nullptr;
    std::vector<Press> presses_;
    std::wstring typed_;
};

// Dispatches this thread's messages until the condition holds or the time is up; the condition's
// last value.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The primary monitor's handle.
HMONITOR primaryMonitor();

// A JPEG data URL decoded to BGRA rows (4 bytes a pixel, packed); nothing when it is not one.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
    COLORREF at(int x, int y) const;
};
std::optional<DecodedPicture> decodeJpegDataUrl(const std::string& url);

// Whether two colours differ by at most `slack` in each channel (JPEG is lossy).
bool closeColour(COLORREF a, COLORREF b, int slack = 12);

}  // namespace kavri_host::windows_test
