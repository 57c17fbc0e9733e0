/*
 * Reduces every shorter form of connect to the eight-argument one, which is pure virtual and does
 * the work in the implementing class. The map form looks up its keys and calls it directly. The
 * positional forms are a chain: each adds one default and calls the next longer form, so a
 * three-argument call passes through four others on its way. These calls are virtual, so
 * overriding a form in the middle also changes the shorter ones that lead to it.
 */
#include "cloud/connection_channel_api.h"

namespace zolta::messaging {
namespace {

// The fallback applies only to an absent key: a pollSource that is present but empty yields an
// empty string, not "AUTO". The fallback must not be null, because it is turned into a
// std::string.
std::string valueOr(const std::map<std::string, std::string>& config, const char* key, const char* fallback) {
    const auto it = config.find(key);
    return it == config.end() ? fallback : it->second;
}

}  // namespace

ConnectResult ConnectionChannelApi::connect(const std::map<std::string, std::string>& config) {
    // The relay is on only for the exact text "true"; "TRUE", "1" or an absent key leave it off.
    return connect(valueOr(config, "channelName", ""), valueOr(config, "channelPassword", ""),
                   valueOr(config, "agentName", ""), valueOr(config, "sessionId", ""),
                   valueOr(config, "channelId", ""), valueOr(config, "enableWebrtcRelay", "") == "true",
                   valueOr(config, "apiKeyScope", "private"), valueOr(config, "pollSource", "AUTO"));
}

ConnectResult ConnectionChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                            const std::string& agentName, const std::string& sessionId,
                                            const std::string& channelId, bool enableWebrtcRelay,
                                            const std::string& apiKeyScope) {
    return connect(channelName, channelPassword, agentName, sessionId, channelId, enableWebrtcRelay, apiKeyScope,
                   "AUTO");
}

ConnectResult ConnectionChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                            const std::string& agentName, const std::string& sessionId,
                                            const std::string& channelId, bool enableWebrtcRelay) {
    return connect(channelName, channelPassword, agentName, sessionId, channelId, enableWebrtcRelay, "private");
}

ConnectResult ConnectionChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                            const std::string& agentName, const std::string& sessionId,
                                            const std::string& channelId) {
    return connect(channelName, channelPassword, agentName, sessionId, channelId, false);
}

ConnectResult ConnectionChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                            const std::string& agentName, const std::string& sessionId) {
    return connect(channelName, channelPassword, agentName, sessionId, "");
}

ConnectResult ConnectionChannelApi::connect(const std::string& channelName, const std::string& channelPassword,
                                            const std::string& agentName) {
    return connect(channelName, channelPassword, agentName, "");
}

}  // namespace zolta::messaging
