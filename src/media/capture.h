#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "media/pacing_clock.h"
#include "platform/desktop.h"
#include "platform/screen_grabber.h"

namespace kavri_host {

// Receives each picture: (pixels of the top row, row pitch in bytes, width, height) of a BGRA
// top-down picture. The pixels are valid only during the call.
using FrameCallback = std::function<void(const uint8_t* pixels, int rowPitch, int width, int height)>;

// Turns one monitor or one window into a stream of pictures, delivered on the capture's own thread
// as soon as the source changes, at most at the frame rate asked for. Started once; to capture something else, make a new Capture.
class Capture {
public:
    Capture();
    explicit Capture(std::shared_ptr<platform::ScreenGrabberFactory> grabbers);
    Capture(std::shared_ptr<platform::ScreenGrabberFactory> grabbers, std::shared_ptr<PacingClock> clock);
    // Stops first.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // True when capture has started.
    bool startMonitor(const platform::Monitor& monitor, FrameCallback callback);
    bool startWindow(platform::WindowHandle window, FrameCallback callback);
    // A picture being delivered finishes first; no callback runs after this returns. Safe to call
    // more than once, and from the frame callback itself (then it returns at once and the thread
    // ends after the callback).
    void stop();
    // At most this many pictures per second, 30 unless set; takes effect from the next picture.
    void setFrameRate(int fps);
    // While paused (nobody watches) no picture is grabbed; the source is only looked at once a second
    // to notice that it is gone. Resuming takes a picture at once. May be set before the start.
    void setActive(bool active);
    // The source went away (a closed window, a monitor no longer there) and the capture ended.
    bool ended() const;

    struct Impl;

private:
    bool begin(std::unique_ptr<platform::ScreenGrabber> grabber, FrameCallback callback);

    std::shared_ptr<platform::ScreenGrabberFactory> grabbers_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavri_host
