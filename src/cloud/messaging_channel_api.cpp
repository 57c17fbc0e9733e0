/*
 * Talks to the messaging service by posting JSON through one HTTP client and turning the answers
 * into plain result types. A session starts with connect, which first creates the channel when no
 * channel id is given; the session id it returns is what the other operations send along. Small
 * builders shape the request bodies, and the public operations catch standard exceptions, log them
 * and return an empty or false result. The poll source given to connect is remembered for later
 * receives. disconnect gives up the HTTP handle, so an instance serves no further requests after
 * it. The two udp operations only build and serialise their datagram.
 */
#include "cloud/messaging_channel_api.h"

#include "cloud/channel_password.h"
#include "cloud/json_read.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace zolta::messaging {
namespace {

using nlohmann::json;

// One whole line on standard error; these lines are the client's only failure report.
void errorLine(const std::string& text) {
    // The newline is joined on first so that the line goes out in a single fwrite; two writes
    // could let another thread's output in between.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Only the variable's presence counts: set to "0" or to nothing, it still switches the debug lines
// on. It is looked up on each call.
bool debugEnabled() { return std::getenv("CPPAGENT_DEBUG") != nullptr; }

bool isSuccess(int32_t status) { return status >= 200 && status <= 299; }

// The service's own words on a refusal ({"error": "…"}), else the status.
std::string refusal(const kavri_host::JsonHttpResponse& response, const json& answer) {
    // Only a string is taken as the reason. With an object under "error" and status 400 the result
    // is "status 400"; a transfer that did not complete gives "no answer".
    if (answer.is_object())
        if (const auto error = answer.find("error"); error != answer.end() && error->is_string())
            return error->get<std::string>();
    return response.ok ? "status " + std::to_string(response.status) : std::string("no answer");
}

// What the debug switch shows of a connect: never the session id, the channel id (a capability), the
// password or the relay credentials.
std::string connectDebugLine(const kavri_host::JsonHttpResponse& response, const json& request, const json& answer) {
    // `request` is the body connect built, which leaves out empty values. That is why the channel
    // name needs a default here, and why the presence of "sessionId" is enough to tell a resumed
    // session.
    std::string line = "[DEBUG] connect status=" + std::to_string(response.status) +
                       " agent=" + request.value("agentName", std::string()) +
                       " channel=" + request.value("channelName", std::string()) +
                       " resuming=" + (request.contains("sessionId") ? "yes" : "no");
    // A `data` object takes precedence over the error text, even with a failing status. A
    // successful status without such an object adds nothing to the line.
    const json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
    if (data != nullptr && data->is_object()) {
        if (const auto it = data->find("status"); it != data->end() && it->is_string()) line += " answer=" + it->get<std::string>();
        if (const auto it = data->find("iceServers"); it != data->end() && it->is_array())
            line += " iceServers=" + std::to_string(it->size());
    } else if (!isSuccess(response.status)) {
        line += " error=" + refusal(response, answer);
    }
    return line;
}

json pullRequest(const std::string& sessionId, const ReceiveConfig& config) {
    return json{{"sessionId", sessionId},
                {"receiveConfig",
                 {{"globalOffset", config.globalOffset},
                  {"localOffset", config.localOffset},
                  {"limit", config.limit},
                  {"pollSource", config.pollSource}}}};
}

// Shared by the HTTP and the datagram push. The type travels by its wire name, not its number, and
// "ephemeral" is present only when true.
json pushRequest(MessageType type, const std::string& content, const std::string& to, const std::string& sessionId,
                 bool ephemeral) {
    json body{{"sessionId", sessionId},
              {"type", messageTypeName(type)},
              {"to", to},
              {"content", content},
              {"encrypted", false}};
    if (ephemeral) body["ephemeral"] = true;
    return body;
}

}  // namespace

// The port variable is read once, here, so changing it later does not affect an existing instance.
// With an empty key the X-Api-Key header is left out altogether instead of being sent blank.
MessagingChannelApi::MessagingChannelApi(const std::string& baseUrl, const std::string& apiKey,
                                         std::shared_ptr<kavri_host::RequestCanceller> canceller)
    : http_(baseUrl, std::move(canceller)), datagram_(deriveDatagramEndpoint(baseUrl, std::getenv("MESSAGING_UDP_PORT"))) {
    if (!apiKey.empty()) http_.setHeader("X-Api-Key", apiKey);
}

MessagingChannelApi::~MessagingChannelApi() = default;

// Failure takes two forms. A refusal by the service returns a result whose `message` holds the
// reason; an exception, including the one for missing credentials, is logged and returns a default
// result with an empty `message`. Callers should test `success`, not `message`.
ConnectResult MessagingChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                           const std::string& agentName, const std::string& sessionId,
                                           const std::string& channelId, bool enableWebrtcRelay,
                                           const std::string& apiKeyScope, const std::string& pollSource) {
    try {
        // Stored before any request is made, so it changes even when this connect fails.
        defaultPollSource_ = pollSource.empty() ? "AUTO" : pollSource;
        // Only the derived password goes into the request bodies below, the same value for
        // creating the channel and for connecting to it.
        const std::string derived = deriveChannelPassword(channelName, channelPassword);

        std::string id = channelId;
        if (id.empty()) {
            // Name and password are required only when there is no channel id; with an id, either
            // may be empty and is then left out of the body.
            if (channelName.empty() || derived.empty()) {
                throw std::runtime_error("Missing channelId or channelName+channelPassword for connect operation");
            }
            // This is a request of its own with its own timeout, so connecting without an id can
            // take up to two timeouts.
            id = createChannel(channelName, derived);
        }

        json body{{"agentName", agentName},
                  {"agentContext", {{"agentType", "CPP-AGENT"}, {"descriptor", "zolta::messaging::MessagingChannelApi"}}},
                  {"enableWebrtcRelay", enableWebrtcRelay}};
        // The id is still empty here if createChannel failed. That does not stop the connect: the
        // body then identifies the channel by name and password alone.
        if (!id.empty()) body["channelId"] = id;
        if (!channelName.empty()) body["channelName"] = channelName;
        if (!derived.empty()) body["channelPassword"] = derived;
        if (!sessionId.empty()) body["sessionId"] = sessionId;
        // Needed although the shorter forms fill in "private": a direct caller, or a configuration
        // map with an empty apiKeyScope, can still pass an empty string.
        body["apiKeyScope"] = apiKeyScope.empty() ? "private" : apiKeyScope;

        const kavri_host::JsonHttpResponse response = http_.post("/connect", body, requestTimeoutMs_);
        // Not const, because `data` is moved out of it at the end.
        json answer = response.json();
        if (debugEnabled()) errorLine(connectDebugLine(response, body, answer));
        // A 2xx status is not enough. A 200 whose body is unparsable reads as an empty object,
        // lacks `data`, and is reported as "status 200".
        if (!isSuccess(response.status) || !answer.is_object() || !answer.contains("data")) {
            ConnectResult refused;
            refused.message = refusal(response, answer);
            return refused;
        }
        return connectResultFromData(std::move(answer["data"]));
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in connect operation: ") + error.what());
        return {};
    }
}

// Returns an empty id on every failure and catches its own exceptions, so that connect can carry
// on without one.
std::string MessagingChannelApi::createChannel(const std::string& channelName, const std::string& derivedPassword) {
    try {
        const json body{{"channelName", channelName}, {"channelPassword", derivedPassword}};
        // The path has no leading slash; the HTTP client adds it.
        const kavri_host::JsonHttpResponse response = http_.post("create-channel", body, requestTimeoutMs_);
        const json answer = response.json();
        if (debugEnabled()) {
            errorLine("[DEBUG] create-channel status=" + std::to_string(response.status) +
                      (isSuccess(response.status) ? std::string() : " error=" + refusal(response, answer)));
        }
        if (!isSuccess(response.status) || !answer.is_object()) return {};
        const auto data = answer.find("data");
        if (data == answer.end() || !data->is_object() || !data->contains("channelId")) return {};
        std::string id;
        // A null channelId passes the contains test above but is skipped by readString, so `id`
        // stays empty. A number throws and ends in the catch below.
        readString(*data, "channelId", id);
        return id;
    } catch (const std::exception& error) {
        errorLine(std::string("create-channel failed: ") + error.what());
        return {};
    }
}

PullResult MessagingChannelApi::receive(const std::string& sessionId, const ReceiveConfig& config) {
    try {
        ReceiveConfig effective = config;
        // ReceiveConfig starts out with "AUTO", so the source given to connect applies only when
        // the caller explicitly empties this member.
        if (effective.pollSource.empty()) effective.pollSource = defaultPollSource_;
        const kavri_host::JsonHttpResponse response =
            http_.post("/pull", pullRequest(sessionId, effective), requestTimeoutMs_);
        const json answer = response.json();
        // A refused pull is not logged, and both offsets in its result are -1, not the ones asked
        // for. The caller has to keep its own position.
        if (!isSuccess(response.status) || !answer.is_object() || !answer.contains("data")) return {};
        return pullResultFromData(answer["data"]);
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in receive operation: ") + error.what());
        return {};
    }
}

// Appends to the caller's vector instead of returning one, so that the agents read before a throw
// survive. If the third of five elements has a member of the wrong type, the caller still returns
// the first two.
void MessagingChannelApi::listAgents(const char* path, const std::string& sessionId,
                                     std::vector<AgentInfo>& agents) {
    const kavri_host::JsonHttpResponse response = http_.post(path, json{{"sessionId", sessionId}}, requestTimeoutMs_);
    const json answer = response.json();
    if (!isSuccess(response.status) || !answer.is_object()) return;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return;
    // A bad element ends the reading; what was read before it stays with the caller.
    for (const auto& element : *data) agents.push_back(agentInfoFromJson(element));
}

std::vector<AgentInfo> MessagingChannelApi::getActiveAgents(const std::string& sessionId) {
    std::vector<AgentInfo> agents;
    try {
        listAgents("list-agents", sessionId, agents);
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in getActiveAgents: ") + error.what());
    }
    return agents;
}

std::vector<AgentInfo> MessagingChannelApi::getSystemAgents(const std::string& sessionId) {
    std::vector<AgentInfo> agents;
    try {
        listAgents("list-system-agents", sessionId, agents);
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in getSystemAgents: ") + error.what());
    }
    return agents;
}

// Does not catch: a body with invalid UTF-8 throws while it is being serialised, and the callers
// turn that into false.
bool MessagingChannelApi::push(MessageType type, const std::string& content, const std::string& to,
                               const std::string& sessionId, bool ephemeral) {
    const kavri_host::JsonHttpResponse response =
        http_.post("/push", pushRequest(type, content, to, sessionId, ephemeral), requestTimeoutMs_);
    return isSuccess(response.status);
}

bool MessagingChannelApi::send(MessageType type, const std::string& content, const std::string& to,
                               const std::string& sessionId, bool encrypted) {
    try {
        // Checked before anything is built or sent, since pushRequest marks each message as not
        // encrypted.
        if (encrypted) {
            errorLine(
                "send(): encrypted delivery was requested, but this agent cannot encrypt — refusing to transmit the "
                "message in the clear. Send it unencrypted only if that is acceptable.");
            return false;
        }
        return push(type, content, to, sessionId, false);
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in send operation: ") + error.what());
        return false;
    }
}

// Same route as send, but marked ephemeral and with the signaling type fixed.
bool MessagingChannelApi::sendWebRtcSignaling(const std::string& to, const std::string& content,
                                              const std::string& sessionId) {
    try {
        return push(MessageType::WEBRTC_SIGNALING, content, to, sessionId, true);
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in sendWebRtcSignaling: ") + error.what());
        return false;
    }
}

// The last operation of an instance. Once the handle is released, later requests answer status 0,
// which the other methods treat as a refusal; a new connect needs a new instance.
bool MessagingChannelApi::disconnect(const std::string& sessionId) {
    try {
        const kavri_host::JsonHttpResponse response =
            http_.post("/disconnect", json{{"sessionId", sessionId}}, requestTimeoutMs_);
        http_.releaseHandle();
        return isSuccess(response.status);
    } catch (const std::exception& error) {
        // The instance is done either way: a failed goodbye must not leave it able to make requests.
        http_.releaseHandle();
        errorLine(std::string("Exception in disconnect operation: ") + error.what());
        return false;
    }
}

// False on every path. Serialising can still throw on invalid UTF-8, which is then logged.
bool MessagingChannelApi::udpPush(const std::string& content, const std::string& to, const std::string& sessionId) {
    try {
        // The datagram carries the push object under the operation name; the transport is inert here.
        const json datagram{{"op", "push"}, {"payload", pushRequest(MessageType::CHAT_TEXT, content, to, sessionId, false)}};
        (void)datagram.dump();
        return false;
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in udpPush operation: ") + error.what());
        return false;
    }
}

// Returns an empty result on every path. Unlike receive, it puts an empty pollSource into the
// payload as it is.
PullResult MessagingChannelApi::udpPull(const std::string& sessionId, const ReceiveConfig& config) {
    try {
        const json datagram{{"op", "pull"}, {"payload", pullRequest(sessionId, config)}};
        (void)datagram.dump();
        return {};
    } catch (const std::exception& error) {
        errorLine(std::string("Exception in udpPull operation: ") + error.what());
        return {};
    }
}

}  // namespace zolta::messaging
