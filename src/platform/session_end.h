#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kavri_host::platform {

// Tells when the machine is about to shut down or restart. Delivered on the main loop.
class SessionEndWatcher {
public:
    virtual ~SessionEndWatcher() = default;
};

// Watches the login manager; nullptr, with the reason, when there is no system bus.
std::unique_ptr<SessionEndWatcher> watchSessionEnd(std::function<void()> endingSoon, std::string& error);

}  // namespace kavri_host::platform
