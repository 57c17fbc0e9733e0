#include "platform/windows/gdi_grabber.h"

#include "platform/windows/gdi_picture.h"
#include "platform/windows/window_geometry.h"
#include "platform/windows/windows_platform.h"

#include <algorithm>

namespace kavri_host::platform::windows {
namespace {

// Draws the window's whole content, also the parts that composition alone knows of.
constexpr UINT kPrintFullContent = 2;

std::optional<RECT> monitorRect(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
    return info.rcMonitor;
}

class GdiMonitorGrabber final : public ScreenGrabber {
public:
    explicit GdiMonitorGrabber(HMONITOR monitor) : monitor_(monitor) {}

    std::optional<PictureSize> sourceSize() override {
        const auto rect = monitorRect(monitor_);
        if (!rect) return std::nullopt;
        return PictureSize{rect->right - rect->left, rect->bottom - rect->top};
    }

    std::optional<GrabbedPicture> grab(int width, int height) override {
        const auto rect = monitorRect(monitor_);
        if (!rect || !picture_.resize(rect->right - rect->left, rect->bottom - rect->top)) return std::nullopt;
        HDC screen = GetDC(nullptr);
        // CAPTUREBLT brings layered windows (menus, tooltips, the banner) into the picture.
        const bool copied = BitBlt(picture_.context(), 0, 0, picture_.width(), picture_.height(), screen,
                                   rect->left, rect->top, SRCCOPY | CAPTUREBLT) != 0;
        ReleaseDC(nullptr, screen);
        if (!copied) return std::nullopt;
        picture_.drawPointer(POINT{rect->left, rect->top});
        return picture_.part(width, height);
    }

    void waitForChange(std::chrono::milliseconds timeout) override { wait_.wait(timeout); }
    void interruptWait() override { wait_.interrupt(); }

private:
    HMONITOR monitor_;
    GdiPicture picture_;
    ChangeWait wait_;
};

class GdiWindowGrabber final : public ScreenGrabber {
public:
    explicit GdiWindowGrabber(HWND window) : window_(window) {}

    std::optional<PictureSize> sourceSize() override {
        const auto frame = frameBounds(window_);
        if (!frame) return std::nullopt;
        return PictureSize{frame->width, frame->height};
    }

    // The window draws itself into a picture of its window rectangle; the visible frame is the part
    // of it that is handed out.
    std::optional<GrabbedPicture> grab(int width, int height) override {
        RECT window;
        const auto frame = frameBounds(window_);
        if (!frame || IsIconic(window_) || !GetWindowRect(window_, &window)) return std::nullopt;
        if (!picture_.resize(window.right - window.left, window.bottom - window.top)) return std::nullopt;
        if (!PrintWindow(window_, picture_.context(), kPrintFullContent)) return std::nullopt;
        picture_.drawPointer(POINT{window.left, window.top});
        const int left = std::clamp(frame->x - static_cast<int>(window.left), 0, picture_.width());
        const int top = std::clamp(frame->y - static_cast<int>(window.top), 0, picture_.height());
        GrabbedPicture part = picture_.part(std::min(width, picture_.width() - left), std::min(height, picture_.height() - top));
        part.pixels += top * picture_.rowPitch() + left * 4;
        return part;
    }

    void waitForChange(std::chrono::milliseconds timeout) override { wait_.wait(timeout); }
    void interruptWait() override { wait_.interrupt(); }

private:
    HWND window_;
    GdiPicture picture_;
    ChangeWait wait_;
};

class GdiGrabberFactory final : public ScreenGrabberFactory {
public:
    std::unique_ptr<ScreenGrabber> forMonitor(const Monitor& monitor) override {
        return makeGdiMonitorGrabber(reinterpret_cast<HMONITOR>(monitor.id));
    }
    std::unique_ptr<ScreenGrabber> forWindow(WindowHandle window) override {
        return makeGdiWindowGrabber(reinterpret_cast<HWND>(window));
    }
};

}  // namespace

std::unique_ptr<ScreenGrabber> makeGdiMonitorGrabber(HMONITOR monitor) {
    if (!monitorRect(monitor)) return nullptr;
    return std::make_unique<GdiMonitorGrabber>(monitor);
}

std::unique_ptr<ScreenGrabber> makeGdiWindowGrabber(HWND window) {
    if (window == nullptr || !IsWindow(window)) return nullptr;
    return std::make_unique<GdiWindowGrabber>(window);
}

std::shared_ptr<ScreenGrabberFactory> makeGdiGrabberFactory() { return std::make_shared<GdiGrabberFactory>(); }

}  // namespace kavri_host::platform::windows
