#pragma once

#include "host/host_parts.h"
#include "media/share_target.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>

namespace kavri_host {

// The one door for everything the phone sends on the control channel: each message goes to the
// part that handles its type, and only what the allow-control setting permits gets through.
class ControlRouter {
public:
    using Send = std::function<bool(const nlohmann::json&)>;

    static constexpr const char* kControlOff = "Control is off on this PC.";

    // `pick` takes the source the phone chose; it is applied later, by the run.
    ControlRouter(const HostParts& parts, const std::atomic<bool>& controlAllowed, Send send,
                  std::function<std::string()> shareName, std::function<std::string()> pcName,
                  std::function<void(const ShareTarget&)> pick = {});

    // On the peer library's thread, one message at a time.
    void route(const nlohmann::json& message);
    // A control channel opened: the phone learns the state it cannot ask for.
    void onControlOpen();

private:
    // The phone's requests about what is shared; false when the message is not one of them.
    bool routeSource(const std::string& type, const nlohmann::json& message, bool allowed);
    nlohmann::json routeFiles(const std::string& type, const nlohmann::json& message);

    const HostParts& parts_;
    const std::atomic<bool>& controlAllowed_;
    Send send_;
    std::function<std::string()> shareName_;
    std::function<std::string()> pcName_;
    std::function<void(const ShareTarget&)> pick_;
};

// This PC's name for the phone: the host name, or "This PC" when it cannot be read.
std::string pcDisplayName();

}  // namespace kavri_host
