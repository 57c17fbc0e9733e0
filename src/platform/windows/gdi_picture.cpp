#include "platform/windows/gdi_picture.h"

#include <algorithm>

namespace kavri_host::platform::windows {

bool GdiPicture::resize(int width, int height) {
    if (width == width_ && height == height_ && bits_ != nullptr) return true;
    release();
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    context_ = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (context_ == nullptr) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: rows from the top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(context_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr || bits == nullptr) {
        release();
        return false;
    }
    previous_ = SelectObject(context_, bitmap_);
    bits_ = static_cast<uint8_t*>(bits);
    width_ = width;
    height_ = height;
    return true;
}

void GdiPicture::drawPointer(POINT origin) {
    CURSORINFO cursor{};
    cursor.cbSize = sizeof cursor;
    if (!GetCursorInfo(&cursor) || (cursor.flags & CURSOR_SHOWING) == 0 || cursor.hCursor == nullptr) return;
    ICONINFO icon{};
    if (!GetIconInfo(cursor.hCursor, &icon)) return;
    // The icon's bitmaps are copies that belong to the caller.
    if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
    if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
    const int x = cursor.ptScreenPos.x - static_cast<int>(icon.xHotspot) - origin.x;
    const int y = cursor.ptScreenPos.y - static_cast<int>(icon.yHotspot) - origin.y;
    DrawIconEx(context_, x, y, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

GrabbedPicture GdiPicture::part(int width, int height) const {
    return GrabbedPicture{bits_, rowPitch(), std::clamp(width, 0, width_), std::clamp(height, 0, height_)};
}

void GdiPicture::release() {
    if (context_ != nullptr && previous_ != nullptr) SelectObject(context_, previous_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (context_ != nullptr) DeleteDC(context_);
    context_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    width_ = 0;
    height_ = 0;
}

}  // namespace kavri_host::platform::windows
