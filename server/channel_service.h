#pragma once

#include "channel_hub.h"
#include "http_routes.h"
#include "pull_waiters.h"

#include <chrono>
#include <string>

namespace kavri_platform {

// The messaging channel service's HTTP API: JSON bodies in, `{"data": …}` or `{"error": "…"}` out.
// Request members are type-checked here; the channel rules live in ChannelHub.
class ChannelService {
public:
    static constexpr const char* kPathPrefix = "/messaging-platform/api/v1/messaging-service";

    // The longest a pull with nothing new may wait for news: below the usual proxies' and clients'
    // time-outs (a minute, 40 s).
    static constexpr std::chrono::milliseconds kLongestWait{25000};

    // Pulls wait at most `longestWait` (which must stay below the session time-out, as a waiting
    // session makes no request).
    explicit ChannelService(ChannelHub& hub, std::chrono::milliseconds longestWait = kLongestWait);
    ~ChannelService();
    ChannelService(const ChannelService&) = delete;
    ChannelService& operator=(const ChannelService&) = delete;

    void registerRoutes(HttpRoutes& routes);

    // One request as the routes see it: endpoint name ("connect", "pull", …), body and caller. Pulls
    // answer at once here, whatever their wait.
    HubReply handle(const std::string& endpoint, const std::string& body, const Caller& caller);

    // Waiting pulls answer at once with what they have, and later ones do not wait (the server is
    // stopping).
    void stopWaiting() { waiters_.close(); }
    size_t waitingPulls() const { return waiters_.parked(); }

private:
    // Answers the pull, or parks it until news of its channel or its deadline.
    void pullOrWait(const PullRequest& request, const Caller& caller, PullWaiters::Clock::time_point deadline,
                    HttpResponse& response);

    ChannelHub& hub_;
    const std::chrono::milliseconds longestWait_;
    PullWaiters waiters_;
};

// Writes a reply as the service's JSON answer.
void writeReply(const HubReply& reply, HttpResponse& response);

}  // namespace kavri_platform
