#pragma once

#include "app/settings.h"
#include "cloud/connection_channel_api.h"
#include "host/admission.h"
#include "session/host_session.h"
#include "session/signalling.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavri_host {

using ChannelClient = zolta::messaging::ConnectionChannelApi;

// The passing of time for the loop; tests drive it by hand.
struct LoopTime {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration);
    };
    // Ends the sleep under way (or the next one) early: from any thread, when the loop has work.
    std::function<void()> wake;
};

// Joins the channel with the saved session id, and once more with a fresh one when the service no
// longer knows the saved one. Logs how it joined.
zolta::messaging::ConnectResult joinChannel(ChannelClient& client, const Options& options, const std::string& sessionId);

// The host's presence on its channel for one run: pulls, hands signals on, flushes the outgoing
// ones, re-joins a channel that went quiet, and ticks the run's periodic work.
class ChannelLoop {
public:
    struct Callbacks {
        std::function<std::string()> statsText;
        std::function<void()> tick;
        std::function<bool()> keepRunning;
        std::function<void(const std::string&)> onChannelSession;
        // Installed only with a prepare hook: asks for the channel again (its name and password may have
        // changed, filled into the options) and gives the client for the next join, or nullptr when
        // that failed (the join then goes with what the loop has).
        std::function<ChannelClient*(Options&)> reconnect;
        // Installed only with a ticket check.
        Admission::VerifyTicket verifyTicket;
    };

    static constexpr auto kQuietLimit = std::chrono::seconds(10);
    // Between pulls: the service cannot tell the host of a message, so while a viewer's answer and
    // candidates are due the host asks more often.
    static constexpr auto kPullInterval = std::chrono::milliseconds(40);
    static constexpr auto kNegotiationPullInterval = std::chrono::milliseconds(10);
    static constexpr auto kRetryInterval = std::chrono::milliseconds(500);
    static constexpr int kFirstRetrySeconds = 2;
    static constexpr int kMaxRetrySeconds = 30;

    ChannelLoop(Options options, ChannelClient* client, const zolta::messaging::ConnectResult& joined,
                HostSession& session, Callbacks callbacks, LoopTime time = {});

    // Until a stop is requested or the run time limit passes.
    void run();

    const std::string& sessionId() const { return sessionId_; }
    ChannelClient* client() const { return client_; }

private:
    bool pull();
    void watchdog(bool answered);
    bool stopping() const { return callbacks_.keepRunning && !callbacks_.keepRunning(); }

    Options options_;
    ChannelClient* client_;
    HostSession& session_;
    Callbacks callbacks_;
    LoopTime time_;
    std::string sessionId_;
    zolta::messaging::ReceiveConfig cursor_;
    std::optional<Admission> admission_;
    Signalling signalling_;
    std::chrono::steady_clock::time_point lastAnswer_;
    std::chrono::steady_clock::time_point nextJoin_{};
    int retrySeconds_ = kFirstRetrySeconds;
};

}  // namespace kavri_host
