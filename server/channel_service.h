#pragma once

#include "channel_hub.h"
#include "http_routes.h"

#include <string>

namespace kavri_platform {

// The messaging channel service's HTTP API: JSON bodies in, `{"data": …}` or `{"error": "…"}` out.
// Request members are type-checked here; the channel rules live in ChannelHub.
class ChannelService {
public:
    static constexpr const char* kPathPrefix = "/messaging-platform/api/v1/messaging-service";

    explicit ChannelService(ChannelHub& hub) : hub_(hub) {}

    void registerRoutes(HttpRoutes& routes);

    // One request as the routes see it: endpoint name ("connect", "pull", …), body and caller.
    HubReply handle(const std::string& endpoint, const std::string& body, const Caller& caller);

private:
    ChannelHub& hub_;
};

// Writes a reply as the service's JSON answer.
void writeReply(const HubReply& reply, HttpResponse& response);

}  // namespace kavri_platform
