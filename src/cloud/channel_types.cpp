/*
 * Translates the channel's JSON into plain structs, and message types to and from their wire
 * names. Each reader starts from a default struct and fills it member by member. A pull result
 * passes its array elements through the single-message reader, which in turn looks up the type
 * name.
 */
#include "cloud/channel_types.h"

#include "cloud/json_read.h"

#include <array>
#include <utility>

namespace zolta::messaging {
namespace {

// Serves both directions, so a new type needs one row here and a larger array size. Matching is
// case-sensitive, and the signaling name is the one in lower case.
constexpr std::array<std::pair<MessageType, std::string_view>, 7> kWireNames{{
    {MessageType::CHAT_TEXT, "CHAT_TEXT"},
    {MessageType::CHAT_FILE, "CHAT_FILE"},
    {MessageType::WEBRTC_SIGNALING, "webrtc-signaling"},
    {MessageType::GAME_STATE, "GAME_STATE"},
    {MessageType::GAME_INPUT, "GAME_INPUT"},
    {MessageType::GAME_SYNC, "GAME_SYNC"},
    {MessageType::CUSTOM, "CUSTOM"},
}};

// Appends without clearing, which lets two arrays share one target. An element that is no object
// is not skipped: it becomes a default message.
void appendMessages(const nlohmann::json& data, const char* name, std::vector<ChannelMessage>& target) {
    const auto it = data.find(name);
    if (it == data.end() || !it->is_array()) return;
    for (const auto& element : *it) target.push_back(channelMessageFromJson(element));
}

}  // namespace

std::string messageTypeName(MessageType type) {
    for (const auto& [value, name] : kWireNames) {
        if (value == type) return std::string(name);
    }
    return "CHAT_TEXT";
}

MessageType messageTypeFromName(std::string_view name) {
    // This alias is accepted on reading only; messageTypeName writes the same type as
    // "webrtc-signaling".
    if (name == "CHAT_WEBRTC_SIGNAL") return MessageType::WEBRTC_SIGNALING;
    for (const auto& [value, wire] : kWireNames) {
        if (wire == name) return value;
    }
    return MessageType::CHAT_TEXT;
}

// Takes the data as an rvalue because the ICE server list is moved out of it, so the caller should
// not use that data afterwards.
ConnectResult connectResultFromData(nlohmann::json&& data) {
    ConnectResult result;
    readString(data, "status", result.status);
    readString(data, "sessionId", result.sessionId);
    readString(data, "channelId", result.channelId);
    // Each offset is looked up separately, at the top level first and inside "state" only when
    // missing there. A top-level globalOffset of 7 beside a state with globalOffset 3 and
    // localOffset 4 gives 7 and 4.
    if (hasMember(data, "globalOffset")) {
        readInt64(data, "globalOffset", result.globalOffset);
    } else if (hasMember(data, "state")) {
        readInt64(data.at("state"), "globalOffset", result.globalOffset);
    }
    if (hasMember(data, "localOffset")) {
        readInt64(data, "localOffset", result.localOffset);
    } else if (hasMember(data, "state")) {
        readInt64(data.at("state"), "localOffset", result.localOffset);
    }
    readString(data, "message", result.message);
    if (data.is_object())
        if (const auto it = data.find("iceServers"); it != data.end() && it->is_array()) result.iceServers = std::move(*it);
    // A session id decides success; the status text is passed on but not consulted.
    result.success = !result.sessionId.empty();
    return result;
}

ChannelMessage channelMessageFromJson(const nlohmann::json& element) {
    ChannelMessage message;
    if (!element.is_object()) return message;
    readInt64(element, "timestamp", message.timestamp);
    readString(element, "from", message.from);
    readString(element, "to", message.to);
    std::string type;
    readString(element, "type", type);
    // An empty or unknown type name gives CHAT_TEXT, so the message is kept, not dropped.
    message.type = messageTypeFromName(type);
    readString(element, "content", message.content);
    readBool(element, "encrypted", message.encrypted);
    readBool(element, "ephemeral", message.ephemeral);
    readInt64(element, "globalOffset", message.globalOffset);
    readInt64(element, "localOffset", message.localOffset);
    return message;
}

PullResult pullResultFromData(const nlohmann::json& data) {
    PullResult result;
    if (!data.is_object()) return result;
    appendMessages(data, "messages", result.messages);
    // Events join the ordinary messages, behind them in the same list, while ephemeral events stay
    // in a list of their own.
    appendMessages(data, "events", result.messages);
    appendMessages(data, "ephemeralEvents", result.ephemeralMessages);
    readInt64(data, "globalOffset", result.globalOffset);
    // Read after globalOffset into the same field, so the next offset wins when both are present:
    // 10 and then 15 leaves 15. Swapping the two reads would make the caller resume from the older
    // position; the local pair below follows the same order.
    readInt64(data, "nextGlobalOffset", result.globalOffset);
    readInt64(data, "localOffset", result.localOffset);
    readInt64(data, "nextLocalOffset", result.localOffset);
    return result;
}

AgentInfo agentInfoFromJson(const nlohmann::json& element) {
    AgentInfo agent;
    readString(element, "agentName", agent.agentName);
    readString(element, "agentType", agent.agentType);
    readString(element, "descriptor", agent.descriptor);
    readString(element, "ipAddress", agent.ipAddress);
    readStringMap(element, "metadata", agent.metadata);
    readString(element, "role", agent.role);
    return agent;
}

}  // namespace zolta::messaging
