#pragma once

#include <memory>
#include <string>

namespace kavri_host::platform {

// Keeps the PC from sleeping (system) and the screen from blanking (display) while asked to.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Takes or releases each hold so that exactly the asked ones are held; what could not be taken,
    // for the log ("" when all went well).
    virtual std::string set(bool system, bool display) = 0;
};

// The session's screen saver and the login manager.
std::unique_ptr<KeepAwake> makeKeepAwake();

}  // namespace kavri_host::platform
