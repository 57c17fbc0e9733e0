/*
 * Filters received channel messages by type, sender and JSON shape, then routes them. A hello goes
 * through the takeover rules and may build a new peer, while answers, candidates and byes reach
 * the session only when they name its current stream session. Replies are queued on the session
 * and leave when flush() runs.
 */
#include "session/signalling.h"

#include "app/json_limits.h"
#include "app/log.h"

namespace kavri_host {
namespace {

constexpr auto kSameViewerPause = std::chrono::seconds(4);

// A missing member and one of another type both read as an empty string, so callers need no type
// checks of their own.
std::string textMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Signalling::Signalling(HostSession& session, std::string ownAgentName, Admit admit)
    : session_(session), ownAgentName_(std::move(ownAgentName)), admit_(std::move(admit)) {}

std::string Signalling::cleanDeviceName(const std::string& device) {
    std::string clean;
    // The limit counts input bytes, including those dropped, so a name with many non-ASCII
    // characters comes out shorter than the limit.
    for (std::size_t i = 0; i < device.size() && i < kMaxDeviceBytes; ++i) {
        const auto byte = static_cast<unsigned char>(device[i]);
        if (byte >= 32 && byte <= 126) clean.push_back(static_cast<char>(byte));
    }
    return clean;
}

void Signalling::handle(const std::string& messageType, const std::string& from, const std::string& content) {
    if (messageType != "webrtc-signaling" && messageType != "CHAT_WEBRTC_SIGNAL") return;
    // Messages under our own agent name are not a viewer's and must not be answered.
    if (from == ownAgentName_) return;
    const auto signal = parseOutsideJson(content);
    if (signal.is_discarded() || !signal.is_object()) return;
    const std::string type = textMember(signal, "type");

    if (type == "kavri-host-hello") {
        onHello(from, signal);
        return;
    }
    if (type != "answer" && type != "ice-candidate" && type != "bye") return;
    // A late signal meant for an earlier stream session stops here and cannot disturb the current
    // peer.
    if (textMember(signal, "streamSessionId") != session_.streamSessionId()) return;

    if (type == "answer") {
        session_.onAnswer(from, textMember(signal, "sdp"));
    } else if (type == "ice-candidate") {
        const auto it = signal.find("candidate");
        if (it == signal.end() || !it->is_object()) return;
        session_.onRemoteCandidate(from, textMember(*it, "candidate"), textMember(*it, "sdpMid"));
    } else if (from == session_.viewer()) {
        // A bye from anyone but the current viewer has no effect.
        logLine("session: viewer said bye (" + forLog(textMember(signal, "reason")) + ")");
        session_.close();
    }
}

void Signalling::onHello(const std::string& from, const nlohmann::json& hello) {
    const std::string have = textMember(hello, "have");
    // Read before build(), so that the comparisons and the notice at the end refer to the viewer
    // from before it.
    const std::string previous = session_.viewer();
    const auto wasIt = hello.find("was");
    const bool wasMatches = wasIt != hello.end() && wasIt->is_string() && wasIt->get<std::string>() == previous;
    bool mayTakeOver = true;
    // Without "take" a hello may take over. With it, the value must be true, or "was" must name
    // the current viewer: "take" false with a matching "was" still passes.
    if (const auto it = hello.find("take"); it != hello.end()) mayTakeOver = (it->is_boolean() && it->get<bool>()) || wasMatches;
    const bool sameViewer = from == previous;

    // A viewer already connected to this very stream needs no new peer, so its repeated hello ends
    // before admission is asked.
    if (sameViewer && have == session_.streamSessionId() && session_.connected()) return;
    if (admit_ && !admit_(from, hello)) return;
    // Only an admitted viewer's name is kept: the PC shows it as the one using it.
    if (const auto it = hello.find("device"); it != hello.end() && it->is_string()) {
        const std::string device = cleanDeviceName(it->get<std::string>());
        if (!device.empty()) session_.setViewerDevice(from, device);
    }
    const auto now = session_.now();
    // Repeated hellos from one viewer would otherwise tear into a build just begun; a different
    // viewer is not held back by this pause.
    if (sameViewer && lastBuildHello_ && now - *lastBuildHello_ < kSameViewerPause) return;
    if (!sameViewer && !mayTakeOver && session_.busy()) {
        tellInUse(from);
        return;
    }
    // Set before the build, so a failed attempt starts the pause too.
    lastBuildHello_ = now;
    const std::string reason = have.empty() ? std::string("hello") : "hello, viewer lost " + forLog(have);
    // A failed build leaves the previous viewer where it was: it has not been taken over.
    if (!session_.build(from, reason)) return;
    // The displaced viewer is told, unless the hello came from the same agent or named it in
    // "was".
    if (!previous.empty() && !sameViewer && !wasMatches) tellInUse(previous);
}

void Signalling::tellInUse(const std::string& agent) {
    const std::string device = session_.viewerDevice();
    session_.queueSignal(agent, {{"type", "kavri-host-taken"}, {"by", device}});
    logLine("session: told " + forLog(agent) + " the PC is in use (" + (device.empty() ? "another device" : device) + ")");
}

void Signalling::flush(HostSession& session,
                       const std::function<bool(const std::string& to, const std::string& content)>& send) {
    for (const auto& [to, signal] : session.takeSignals()) {
        // With the replace handler, invalid UTF-8 in a string is substituted; the default handler
        // would throw and end the loop with signals unsent.
        if (send(to, signal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) continue;
        const auto type = signal.find("type");
        logLine("signal: send failed (" + (type != signal.end() && type->is_string() ? forLog(type->get<std::string>()) : "") +
                ")");
    }
}

}  // namespace kavri_host
