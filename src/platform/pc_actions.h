#pragma once

#include "platform/desktop.h"

#include <memory>
#include <optional>
#include <string>

namespace kavri_host::platform {

// Locks, suspends, restarts or powers off this PC.
class PowerControl {
public:
    virtual ~PowerControl() = default;
    // `action` is "lock", "sleep", "restart" or "shutdown". Empty when done, else the error for
    // the log line.
    virtual std::string perform(const std::string& action) = 0;
};

// Hands a web link to the desktop's browser.
class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    // 0 when handed over, else an error code.
    virtual int open(const std::string& url) = 0;
};

// Asks a window to close, as its close button would.
class WindowCloser {
public:
    static constexpr int kGone = -1;

    virtual ~WindowCloser() = default;
    // 0 when the request was delivered, kGone when the window no longer exists, else an error code.
    virtual int close(WindowHandle window) = 0;
};

// The default speaker's volume.
class SpeakerVolume {
public:
    struct State {
        double level = 0;  // 1.0 is full volume; some systems go above it
        bool muted = false;
    };

    virtual ~SpeakerVolume() = default;
    // Empty when there is no speaker to read.
    virtual std::optional<State> read() = 0;
    virtual bool setLevel(double level) = 0;
    virtual bool setMuted(bool muted) = 0;
};

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// Hands links to `program` (the desktop's "xdg-open" unless a test names another) as its one argument.
std::unique_ptr<LinkOpener> makeLinkOpener(std::string program = "xdg-open");

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// Closes windows through the window manager (_NET_CLOSE_WINDOW), or by asking the window itself
// (WM_DELETE_WINDOW) where no manager offers that. Each request opens its own X connection, so
// any thread may ask.
std::unique_ptr<WindowCloser> makeX11WindowCloser();

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// Power through logind on the system bus. "lock" locks this process's session and counts as done
// only when the session reports itself locked within about 2 s.
std::unique_ptr<PowerControl> makeLogindPowerControl();

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// The volume of PulseAudio's default sink (balance kept; 1.0 is the sink's normal volume).
std::unique_ptr<SpeakerVolume> makePulseSpeakerVolume();

}  // namespace kavri_host::platform
