/*
 * Answers the phone's requests to act on this PC: power actions, opening a link, closing a window
 * and setting the volume. The handler for the type edits a JSON reply that starts out as a
 * success. Members are read leniently, so a missing or mistyped one turns into a default instead
 * of an exception. The devices behind the actions come through `parts_`, where a null pointer
 * turns the request into a refusal with an error text.
 */
#include "host/pc_actions.h"

#include "app/log.h"
#include "media/share_sources.h"

#include <algorithm>
#include <cmath>

namespace kavri_host {
namespace {

using nlohmann::json;

constexpr size_t kMaxLinkBytes = 2048;

// A member of the wrong type counts as absent, so the request still gets its reply.
std::string stringMember(const json& message, const char* name) {
    const auto member = message.find(name);
    return member != message.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// A fraction such as 5.0 is not an integer in JSON terms and gives the fallback. Unsigned values
// are checked first because one above INT64_MAX would turn negative in a plain conversion; it is
// capped instead.
int64_t integerMember(const json& message, const char* name, int64_t fallback) {
    const auto member = message.find(name);
    if (member == message.end() || !member->is_number_integer()) return fallback;
    if (member->is_number_unsigned()) {
        const auto value = member->get<uint64_t>();
        return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
    }
    return member->get<int64_t>();
}

void fail(json& reply, const std::string& error) {
    reply["ok"] = false;
    reply["error"] = error;
}

}  // namespace

bool PcActions::handles(const std::string& type) {
    return type == "power" || type == "open-url" || type == "close-window" || type == "volume";
}

// A type outside `handles` matches no branch and would come back as ok, so check `handles` first.
json PcActions::handle(const std::string& type, const json& message) {
    json reply = {{"t", type}, {"ok", true}, {"error", ""}};
    if (type == "power") power(message, reply);
    else if (type == "open-url") openUrl(message, reply);
    else if (type == "close-window") closeWindow(message, reply);
    else if (type == "volume") volume(message, reply);
    return reply;
}

void PcActions::power(const json& message, json& reply) {
    const std::string action = stringMember(message, "action");
    reply["action"] = action;
    if (parts_.power == nullptr) {
        fail(reply, kCannotDo);
        reply["pending"] = "";
        reply["inSeconds"] = 0;
        return;
    }
    bool ok = false;
    std::string error;
    parts_.power->handle(action, integerMember(message, "inSeconds", 0), ok, error);
    reply["ok"] = ok;
    reply["error"] = error;
    // Read after the request, so the reply carries the timer's state even when the action was
    // refused.
    const auto pending = parts_.power->pending();
    reply["pending"] = pending.action;
    reply["inSeconds"] = pending.secondsLeft;
}

bool PcActions::isWebLink(const std::string& url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (url.size() > kMaxLinkBytes) return false;
    // Any control character, not only line breaks and tabs: none belongs in a link.
    return std::none_of(url.begin(), url.end(), [](char c) {
        // Without the cast, bytes of non-ASCII text would be negative where char is signed and
        // count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == ' ' || c == '"';
    });
}

void PcActions::openUrl(const json& message, json& reply) {
    const std::string url = stringMember(message, "url");
    if (!isWebLink(url)) {
        fail(reply, "Only web links (http or https) open on the PC.");
        return;
    }
    // The link itself stays out of the log: it may carry tokens.
    const int code = parts_.links != nullptr ? parts_.links->open(url) : -1;
    if (code != 0) fail(reply, "The PC could not open it (error " + std::to_string(code) + ").");
    logLine(code == 0 ? "open link from the phone" : "open link from the phone failed");
}

void PcActions::closeWindow(const json& message, json& reply) {
    const std::string id = stringMember(message, "id");
    // An id may also resolve to a target without a window (0), which is refused like an unknown
    // id.
    const auto target = parts_.sources != nullptr && !id.empty() ? parts_.sources->resolve(id) : std::nullopt;
    if (!target || target->window == 0 || parts_.windows == nullptr) {
        fail(reply, "That window is gone.");
        return;
    }
    const int code = parts_.windows->close(target->window);
    if (code == platform::WindowCloser::kGone) fail(reply, "That window is gone.");
    else if (code != 0) fail(reply, "The window did not take the request (error " + std::to_string(code) + ").");
}

void PcActions::volume(const json& message, json& reply) {
    const int64_t step = integerMember(message, "step", 0);
    // -1 means the request says nothing about mute; 0 unmutes and a positive number mutes.
    int64_t mute = -1;
    if (const auto member = message.find("mute"); member != message.end()) {
        if (member->is_boolean()) mute = member->get<bool>() ? 1 : 0;
        else mute = integerMember(message, "mute", -1);
    }
    // Filled before the early returns, so a refusal carries both members too.
    reply["level"] = 0;
    reply["muted"] = false;
    const auto current = parts_.volume != nullptr ? parts_.volume->read() : std::nullopt;
    if (!current) {
        fail(reply, "This PC has no speaker to set.");
        return;
    }
    double level = current->level;
    if (step != 0) {
        // The step is in percentage points: at level 0.95 a step of 10 gives 1.05, held at 1.0 and
        // reported as 100.
        level = std::clamp(level + static_cast<double>(std::clamp<int64_t>(step, -100, 100)) / 100.0, 0.0, 1.0);
        if (!parts_.volume->setLevel(level)) {
            fail(reply, "This PC has no speaker to set.");
            return;
        }
        // Raising the volume unmutes, unless the same request asks for mute.
        if (step > 0) parts_.volume->setMuted(mute > 0);
    }
    // A positive step has already settled mute above. Lowering the volume leaves mute alone unless
    // the request names it.
    if (step <= 0 && mute >= 0) parts_.volume->setMuted(mute != 0);
    // Only the mute state is taken from this second read, or from the first if it fails; the level
    // reported is the one computed here.
    const auto after = parts_.volume->read();
    reply["level"] = static_cast<int>(std::lround(std::min(level, 1.0) * 100.0));
    reply["muted"] = after ? after->muted : current->muted;
}

}  // namespace kavri_host
