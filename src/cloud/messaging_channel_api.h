#pragma once

#include "cloud/channel_datagram_endpoint.h"
#include "cloud/connection_channel_api.h"
#include "cloud/json_http_client.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zolta::messaging {

// The channel client over the service's HTTP API. One instance serves one connection: after
// `disconnect` it makes no further requests. Used by one thread at a time. Failures are reported as
// one line on standard error (never carrying the channel password, clear or derived).
class MessagingChannelApi : public ConnectionChannelApi {
public:
    // baseUrl: the messaging service URL without a trailing slash; apiKey: sent as X-Api-Key when not
    // empty; canceller: ends waiting requests when the run stops. Throws std::runtime_error only when
    // libcurl cannot create a handle. A refused connect carries the service's error in `message`.
    MessagingChannelApi(const std::string& baseUrl, const std::string& apiKey,
                        std::shared_ptr<kavri_host::RequestCanceller> canceller = nullptr);
    ~MessagingChannelApi() override;

    using ConnectionChannelApi::connect;
    ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                          const std::string& agentName, const std::string& sessionId, const std::string& channelId,
                          bool enableWebrtcRelay, const std::string& apiKeyScope,
                          const std::string& pollSource) override;

    PullResult receive(const std::string& sessionId, const ReceiveConfig& config) override;
    std::vector<AgentInfo> getActiveAgents(const std::string& sessionId) override;
    std::vector<AgentInfo> getSystemAgents(const std::string& sessionId) override;
    bool send(MessageType type, const std::string& content, const std::string& to, const std::string& sessionId,
              bool encrypted) override;
    bool disconnect(const std::string& sessionId) override;
    bool udpPush(const std::string& content, const std::string& to, const std::string& sessionId) override;
    PullResult udpPull(const std::string& sessionId, const ReceiveConfig& config) override;

    // Pushes one ephemeral signalling message to `to`.
    bool sendWebRtcSignaling(const std::string& to, const std::string& content, const std::string& sessionId);

    const ChannelDatagramEndpoint& datagramEndpoint() const { return datagram_; }
    const std::string& defaultPollSource() const { return defaultPollSource_; }

private:
    std::string createChannel(const std::string& channelName, const std::string& derivedPassword);
    bool push(MessageType type, const std::string& content, const std::string& to, const std::string& sessionId,
              bool ephemeral);
    void listAgents(const char* path, const std::string& sessionId, std::vector<AgentInfo>& agents);

    kavri_host::JsonHttpClient http_;
    ChannelDatagramEndpoint datagram_;
    std::string defaultPollSource_ = "AUTO";
    int32_t requestTimeoutMs_ = 40000;
};

}  // namespace zolta::messaging
