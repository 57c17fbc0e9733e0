#pragma once

#include "cloud/channel_types.h"

#include <map>
#include <string>
#include <vector>

namespace zolta::messaging {

// An agent's connection to a channel of the messaging service. Implementations never throw from
// these operations: failures come back as their empty or false results. The configuration-map
// connect and the shorter connects only fill in defaults and call the richest one, so an
// implementation (or a fake) overrides that one and adds `using ConnectionChannelApi::connect;`.
class ConnectionChannelApi {
public:
    virtual ~ConnectionChannelApi() = default;

    // Keys: channelName, channelPassword, agentName, sessionId, channelId, enableWebrtcRelay ("true"),
    // apiKeyScope (default "private"), pollSource (default "AUTO").
    virtual ConnectResult connect(const std::map<std::string, std::string>& config);
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName, const std::string& sessionId,
                                  const std::string& channelId, bool enableWebrtcRelay,
                                  const std::string& apiKeyScope, const std::string& pollSource) = 0;
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName, const std::string& sessionId,
                                  const std::string& channelId, bool enableWebrtcRelay,
                                  const std::string& apiKeyScope);
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName, const std::string& sessionId,
                                  const std::string& channelId, bool enableWebrtcRelay);
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName, const std::string& sessionId,
                                  const std::string& channelId);
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName, const std::string& sessionId);
    virtual ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                                  const std::string& agentName);

    virtual PullResult receive(const std::string& sessionId, const ReceiveConfig& config) = 0;
    virtual std::vector<AgentInfo> getActiveAgents(const std::string& sessionId) = 0;
    virtual std::vector<AgentInfo> getSystemAgents(const std::string& sessionId) = 0;
    virtual bool send(MessageType type, const std::string& content, const std::string& to,
                      const std::string& sessionId, bool encrypted) = 0;
    virtual bool disconnect(const std::string& sessionId) = 0;
    virtual bool udpPush(const std::string& content, const std::string& to, const std::string& sessionId) = 0;
    virtual PullResult udpPull(const std::string& sessionId, const ReceiveConfig& config) = 0;
};

}  // namespace zolta::messaging
