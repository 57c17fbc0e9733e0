#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zolta::messaging {

enum class MessageType : int32_t {
    CHAT_TEXT = 0,
    CHAT_FILE = 1,
    WEBRTC_SIGNALING = 2,
    GAME_STATE = 3,
    GAME_INPUT = 4,
    GAME_SYNC = 5,
    CUSTOM = 6,
};

// The wire name ("webrtc-signaling" for WEBRTC_SIGNALING, the upper-case name for the others).
std::string messageTypeName(MessageType type);
// Exact, case-sensitive; "CHAT_WEBRTC_SIGNAL" also reads as WEBRTC_SIGNALING, anything unknown as
// CHAT_TEXT.
MessageType messageTypeFromName(std::string_view name);

struct ConnectResult {
    std::string status;
    std::string sessionId;
    std::string channelId;
    int64_t globalOffset = -1;
    int64_t localOffset = -1;
    std::string message;
    bool success = false;  // exactly when sessionId is not empty
    nlohmann::json iceServers = nlohmann::json::array();
};

struct ReceiveConfig {
    int64_t globalOffset = -1;
    int64_t localOffset = -1;
    int32_t limit = 10;
    std::string pollSource = "AUTO";  // empty: the client's default poll source
};

struct ChannelMessage {
    int64_t timestamp = 0;
    std::string from;
    std::string to;
    MessageType type = MessageType::CHAT_TEXT;
    std::string content;
    bool encrypted = false;
    bool ephemeral = false;
    int64_t globalOffset = -1;
    int64_t localOffset = -1;
};

struct PullResult {
    std::vector<ChannelMessage> messages;
    std::vector<ChannelMessage> ephemeralMessages;
    int64_t globalOffset = -1;
    int64_t localOffset = -1;
};

struct AgentInfo {
    std::string agentName;
    std::string agentType;
    std::string descriptor;
    std::string ipAddress;
    std::map<std::string, std::string> metadata;
    std::string role;
};

// Readers of the service's answers (the `data` member). They throw on a member of the wrong type
// (see json_read.h); callers turn that into their failure value. The connect answer's ICE servers are
// moved out of `data`, never copied.
ConnectResult connectResultFromData(nlohmann::json&& data);
ChannelMessage channelMessageFromJson(const nlohmann::json& element);
PullResult pullResultFromData(const nlohmann::json& data);
AgentInfo agentInfoFromJson(const nlohmann::json& element);

}  // namespace zolta::messaging
