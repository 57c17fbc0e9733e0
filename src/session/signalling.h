#pragma once

#include "session/host_session.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kavri_host {

// The receive side of the signals that viewers send through the channel: hello, answer, candidates
// and bye, with the rules that decide who gets the PC. One per channel loop; runs on its thread.
class Signalling {
public:
    // Decides whether a viewer may be let in: false when refused (it has then told the viewer) or not
    // decided yet (the decider hands the hello back to `onHello` once the viewer is admitted).
    // Not installed: everyone is admitted.
    using Admit = std::function<bool(const std::string& agent, const nlohmann::json& hello)>;

    static constexpr std::size_t kMaxDeviceBytes = 60;

    Signalling(HostSession& session, std::string ownAgentName, Admit admit = {});

    // One received channel message: its type ("webrtc-signaling" or "CHAT_WEBRTC_SIGNAL"), sender
    // and content text. Everything else is ignored without a word.
    void handle(const std::string& messageType, const std::string& from, const std::string& content);

    // Sends every queued signal in order through `send` (recipient, compact JSON text), which
    // returns whether the channel took it; a refused one is logged and dropped.
    static void flush(HostSession& session,
                      const std::function<bool(const std::string& to, const std::string& content)>& send);

    // The device name as kept: at most the first 60 bytes, printable ASCII only.
    static std::string cleanDeviceName(const std::string& device);

    // A viewer's hello: builds its peer when the rules let it have the PC.
    void onHello(const std::string& from, const nlohmann::json& hello);

private:
    void tellInUse(const std::string& agent);

    HostSession& session_;
    const std::string ownAgentName_;
    const Admit admit_;
    std::optional<HostSession::TimePoint> lastBuildHello_;
};

}  // namespace kavri_host
