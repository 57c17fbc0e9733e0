/*
 * Gives the tests a real window to act on and helpers to check what reached it or the screen. The
 * window procedure turns messages into recorded presses and typed text, but posted input gets
 * there only while the creating thread dispatches messages, so a test acts, calls pumpUntil, then
 * reads the records. For pictures, a data URL is decoded to packed BGRA, sampled pixel by pixel
 * and compared with a tolerance.
 */
#include "windows/test_window.h"

#include "platform/windows/win_handles.h"

#include <objidl.h>
#include <wincodec.h>
#include <wincrypt.h>

#include <cstdlib>

namespace kavri_host::windows_test {

using platform::windows::ComApartment;
using platform::windows::ComPtr;

namespace {

constexpr wchar_t kClassName[] = L"KavriTestWindow";

}  // namespace

TestWindow::TestWindow() : TestWindow(Options{}) {}

TestWindow::TestWindow(const Options& options) : brush_(CreateSolidBrush(options.colour)) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &TestWindow::procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kClassName;
    // The result is ignored because registering the same class name again fails harmlessly: later
    // windows reuse the class from the first call.
    RegisterClassExW(&windowClass);
    const RECT& r = options.rect;
    // Width and height come from the rectangle's edges, so the default 100, 100, 400, 300 gives
    // 300 by 200. Passing this lets the procedure find the object while creation is still running,
    // before window_ is set.
    window_ = CreateWindowExW(options.exStyle, kClassName, options.title.c_str(), options.style, r.left, r.top,
                              r.right - r.left, r.bottom - r.top, options.owner, nullptr, windowClass.hInstance, this);
    if (window_ != nullptr) {
        UpdateWindow(window_);
        // Let the window be drawn before anyone looks at the screen.
        pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    }
}

TestWindow::~TestWindow() {
    // The window goes first: DestroyWindow sends messages to the procedure, which still uses this
    // object and its brush. It must run on the thread that created the window.
    if (window_ != nullptr) DestroyWindow(window_);
    if (brush_ != nullptr) DeleteObject(brush_);
}

LRESULT CALLBACK TestWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent before WM_NCCREATE find no stored pointer and get default handling.
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint also validates the dirty region; without it WM_PAINT would keep returning and
        // the drain loop in pumpUntil would not end.
        HDC context = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        FillRect(context, &client, self->brush_);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_PRINTCLIENT: {
        RECT client;
        GetClientRect(window, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, self->brush_);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        // The casts to short keep the sign of client coordinates, so 0xFFFF is read as -1 and not
        // 65535.
        self->presses_.push_back({message, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}});
        return 0;
    case WM_CHAR:
        self->typed_.push_back(static_cast<wchar_t>(wParam));
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Produces the WM_CHAR messages that fill typed_ from key presses.
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Tested after the queue is drained and before the clock, so even a zero limit checks
        // once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Wakes on new input or after 10 ms, so a condition changed by another thread is noticed
        // too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

HMONITOR primaryMonitor() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

COLORREF DecodedPicture::at(int x, int y) const {
    // Rows have no padding: at width 10, pixel (2, 1) starts at byte (10 + 2) * 4 = 48.
    // Coordinates are not checked, so the caller must keep them inside the picture.
    const uint8_t* pixel = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return RGB(pixel[2], pixel[1], pixel[0]);
}

std::optional<DecodedPicture> decodeJpegDataUrl(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string text = url.substr(prefix.size());
    DWORD size = 0;
    // With no output buffer, this call only reports the decoded size.
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return std::nullopt;
    // The stream reads this buffer in place without copying, so it must outlive the stream; being
    // declared earlier, it is destroyed later.
    std::vector<BYTE> jpeg(size);
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, jpeg.data(), &size,
                         nullptr, nullptr);
    // Declared ahead of the COM pointers so that it is destroyed after them.
    ComApartment apartment;
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICImagingFactory),
                                factory.putVoid())) ||
        FAILED(factory->CreateStream(stream.put())) || FAILED(stream->InitializeFromMemory(jpeg.data(), size)) ||
        FAILED(factory->CreateDecoderFromStream(stream.get(), &GUID_ContainerFormatJpeg, WICDecodeMetadataCacheOnDemand,
                                                decoder.put())) ||
        FAILED(decoder->GetFrame(0, frame.put())) || FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)))
        return std::nullopt;
    UINT width = 0;
    UINT height = 0;
    converter->GetSize(&width, &height);
    DecodedPicture picture{static_cast<int>(width), static_cast<int>(height), std::vector<uint8_t>(width * height * 4)};
    if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(picture.bgra.size()), picture.bgra.data())))
        return std::nullopt;
    return picture;
}

bool closeColour(COLORREF a, COLORREF b, int slack) {
    // The channel values promote to int, so differences may be negative before abs. With slack 12,
    // 30 matches 42 but not 43.
    return std::abs(GetRValue(a) - GetRValue(b)) <= slack && std::abs(GetGValue(a) - GetGValue(b)) <= slack &&
           std::abs(GetBValue(a) - GetBValue(b)) <= slack;
}

}  // namespace kavri_host::windows_test
