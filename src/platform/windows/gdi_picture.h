#pragma once

#include "platform/screen_grabber.h"

#include <windows.h>

namespace kavri_host::platform::windows {

// A 32-bit top-down picture in a DIB section with a memory device context over it, kept from grab to
// grab and made anew only when the size changes. GDI draws into it; its bits are the grabbed picture.
class GdiPicture {
public:
    GdiPicture() = default;
    ~GdiPicture() { release(); }
    GdiPicture(const GdiPicture&) = delete;
    GdiPicture& operator=(const GdiPicture&) = delete;

    // False when the picture cannot be made at that size.
    bool resize(int width, int height);
    HDC context() const { return context_; }
    uint8_t* bits() const { return bits_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int rowPitch() const { return width_ * 4; }
    // Draws the pointer where it is on screen, when it is shown; `origin` is the screen point at the
    // picture's top-left pixel.
    void drawPointer(POINT origin);
    // The top-left width x height of the picture (each at most its size).
    GrabbedPicture part(int width, int height) const;

private:
    void release();

    HDC context_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    uint8_t* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// A waitForChange that cannot tell changes: the timeout, cut short by interruptWait.
class ChangeWait {
public:
    ChangeWait() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ChangeWait() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    ChangeWait(const ChangeWait&) = delete;
    ChangeWait& operator=(const ChangeWait&) = delete;

    void wait(std::chrono::milliseconds timeout) {
        if (event_ != nullptr) WaitForSingleObject(event_, static_cast<DWORD>(timeout.count()));
        else Sleep(static_cast<DWORD>(timeout.count()));
    }
    void interrupt() {
        if (event_ != nullptr) SetEvent(event_);
    }

private:
    HANDLE event_;
};

}  // namespace kavri_host::platform::windows
