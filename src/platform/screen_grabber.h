#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/desktop.h"

namespace kavri_host::platform {

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// A grabbed BGRA picture (top-down; the fourth byte of each pixel means nothing). Valid until the
// grabber's next grab or its destruction.
struct GrabbedPicture {
    const uint8_t* pixels = nullptr;
    int rowPitch = 0;
    int width = 0;
    int height = 0;
};

// Grabs the pictures of one monitor or window, with the pointer drawn in. Made on one thread and
// then used by one thread at a time; its memory is reused from picture to picture.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The source's size now, or nothing once the source is gone for good (a closed window).
    virtual std::optional<PictureSize> sourceSize() = 0;
    // The top-left width x height of the source (each at most its size). Nothing when this picture
    // could not be taken (for example while a window is unmapped); the next try may work.
    virtual std::optional<GrabbedPicture> grab(int width, int height) = 0;
    // False when neither the source's picture nor the pointer over it changed since the last grab,
    // so that a still screen costs no grabs. A grabber that cannot tell says true.
    virtual bool changed() { return true; }
    // True when the server reports every change of this source (its picture, the pointer's moves,
    // its layout), so that a still source needs looking at only now and then.
    virtual bool reportsEveryChange() const { return false; }
    // Returns once the source may have changed (the server reported new content, or its layout
    // changed), after interruptWait, or after the timeout, whichever comes first; a change already
    // reported returns at once. A grabber that cannot tell waits for the timeout.
    virtual void waitForChange(std::chrono::milliseconds timeout) = 0;
    // Ends the current or next waitForChange at once. Safe from any thread.
    virtual void interruptWait() = 0;
};

class ScreenGrabberFactory {
public:
    virtual ~ScreenGrabberFactory() = default;
    // nullptr when the source cannot be grabbed.
    virtual std::unique_ptr<ScreenGrabber> forMonitor(const Monitor& monitor) = 0;
    virtual std::unique_ptr<ScreenGrabber> forWindow(WindowHandle window) = 0;
};

// Grabbers of the display in $DISPLAY.
std::shared_ptr<ScreenGrabberFactory> makeScreenGrabberFactory();

}  // namespace kavri_host::platform
