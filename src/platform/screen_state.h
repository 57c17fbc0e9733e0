#pragma once

#include <memory>

namespace kavri_host::platform {

// Whether the person at the PC can use its screen now.
enum class ScreenState {
    Ok,
    Locked,
    Secure,  // a system prompt has the screen; X11 gives no passive sign of it
    Disconnected,
};

// The words the phone is told: "ok", "locked", "secure", "disconnected".
inline const char* screenStateName(ScreenState state) {
    switch (state) {
    case ScreenState::Locked:
        return "locked";
    case ScreenState::Secure:
        return "secure";
    case ScreenState::Disconnected:
        return "disconnected";
    case ScreenState::Ok:
        break;
    }
    return "ok";
}

class ScreenStateReader {
public:
    virtual ~ScreenStateReader() = default;
    // Ok when the system cannot tell.
    virtual ScreenState read() = 0;
};

// This process's logind session on the system bus: not active is "disconnected", LockedHint
// "locked". One connection kept between reads, opened again when it breaks.
std::unique_ptr<ScreenStateReader> makeLogindScreenStateReader();

}  // namespace kavri_host::platform
