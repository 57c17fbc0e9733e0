#pragma once

#include "channel_store.h"
#include "sign_in_limiter.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <memory>

namespace kavri_platform {

struct ChannelHubConfig {
    std::chrono::seconds sessionIdleTimeout{60};     // a session that makes no request this long ends
    std::chrono::seconds emptyChannelLifetime{600};  // an unregistered channel without sessions is dropped
    size_t backlogPerChannel = 1000;                 // ordinary messages kept; the oldest go first
    size_t inboxPerSession = 1000;                   // ephemeral messages and events waiting per session
    size_t maxChannels = 10000;                      // unregistered ones; registered channels do not count
    size_t maxRegisteredChannels = 1000000;
    size_t maxSessionsPerChannel = 64;
    int32_t maxPullLimit = 1000;
    // Bytes of one message as pulled (its JSON text), of everything a channel holds (its log and its
    // sessions' inboxes, each message once), of one session's unacknowledged inbox, of every message
    // the server holds, and of one pull answer (which still carries one entry when that is larger).
    size_t maxMessageBytes = 600 * 1024;
    size_t registeredChannelBytes = 32 * 1024 * 1024;
    size_t unregisteredChannelBytes = 1024 * 1024;
    size_t sessionBytes = 8 * 1024 * 1024;
    size_t serverBytes = 512 * 1024 * 1024;
    size_t pullAnswerBytes = 1024 * 1024;
    int failedLookupsAllowed = 10;                // misses (wrong name/password, unknown id) per address and window
    std::chrono::seconds failedLookupWindow{60};  // ...after which that address waits out the window
    int channelCreationsAllowed = 120;            // new channels per address and window
    std::string hostAgentName = "kavri-host";     // on a registered channel, only with the host key
    std::string registeredPrefix = "kavri-pc-";   // names only registered channels may have
    nlohmann::json iceServers = nlohmann::json::array();
    // Set: every TURN entry of iceServers without credentials of its own gets time-limited ones made
    // with this secret, shared with the relay, valid this long from connect.
    std::string turnSecret;
    std::chrono::seconds turnCredentialLifetime{86400};
};

// Where the hub's notion of time comes from; tests drive both by hand.
struct ChannelHubClocks {
    std::function<SteadyClock::time_point()> steady = [] { return SteadyClock::now(); };
    std::function<int64_t()> wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// Who is asking: the X-Api-Key header (empty when absent) and the peer address.
struct Caller {
    std::string apiKey;
    std::string address;
};

// The answer to one request: a status and either `data` (2xx) or an `error` text.
struct HubReply {
    int status = 200;
    nlohmann::json data;
    std::string error;

    static HubReply ok(nlohmann::json data) { return HubReply{200, std::move(data), {}}; }
    static HubReply fail(int status, std::string error) { return HubReply{status, nullptr, std::move(error)}; }
};

struct ConnectRequest {
    std::string agentName;
    std::string agentType;
    std::string descriptor;
    std::string channelId;
    std::string channelName;
    std::string channelPassword;  // the derived value
    std::string sessionId;
};

struct PullRequest {
    std::string sessionId;
    int64_t globalOffset = -1;  // negative: where this session stopped last time
    int64_t localOffset = -1;
    int32_t limit = 10;
    // How long an answer with nothing new may wait for news (the service holds it; the hub answers at once).
    int32_t waitMs = 0;
};

struct PushRequest {
    std::string sessionId;
    std::string type;
    std::string to;  // empty: every agent of the channel
    std::string content;
    bool encrypted = false;
    bool ephemeral = false;
};

// The channel rules: who may connect and under which name, what a pull answers, where a push goes
// and which budgets hold. The state lives in a ChannelStore (in memory unless another is given),
// which leases each channel to one request at a time; answers are built after the lease ends.
class ChannelHub {
public:
    explicit ChannelHub(ChannelHubConfig config, ChannelHubClocks clocks = {},
                        std::unique_ptr<ChannelStore> store = nullptr);
    ~ChannelHub();
    ChannelHub(const ChannelHub&) = delete;
    ChannelHub& operator=(const ChannelHub&) = delete;

    HubReply createChannel(const std::string& name, const std::string& derivedPassword, const Caller& caller);
    HubReply connect(const ConnectRequest& request, const Caller& caller);
    // `whileHeld` learns the session's channel id while the channel is held for this pull (the moment
    // from which news of it counts as news to this pull).
    HubReply pull(const PullRequest& request, const Caller& caller,
                  const std::function<void(const std::string& channelId)>& whileHeld = {});
    HubReply push(const PushRequest& request, const Caller& caller);
    HubReply disconnect(const std::string& sessionId, const Caller& caller);
    HubReply listAgents(const std::string& sessionId, const Caller& caller);
    HubReply listSystemAgents(const std::string& sessionId, const Caller& caller);

    // Creates (or finds) the channel of name + derived password and makes every later request to it
    // need `apiKey` or `hostKey`; only `hostKey` lets an agent connect under the host's name.
    // Registered channels are never dropped for being idle and do not count against the limit of
    // unregistered ones. Returns the channel id, or empty when the channel cannot be registered. For
    // the account service.
    std::string registerChannel(const std::string& name, const std::string& derivedPassword, const std::string& apiKey,
                                const std::string& hostKey);
    // Drops the channel of name + derived password and ends its sessions (they get 404 from then on).
    void unregisterChannel(const std::string& name, const std::string& derivedPassword);

    // Bytes of every message the hub holds now, answers being sent included.
    size_t heldBytes() const { return store_->heldBytes(); }
    // Tells `listener` the id of a channel after each request that added to it or ended anything of it
    // (with a shared store, on any instance). Set once, before the hub serves.
    void watchChanges(std::function<void(const std::string& channelId)> listener) {
        store_->watchChanges(std::move(listener));
    }
    // Holds one channel for as long as the returned lease lives (tests prove with it that other
    // channels do not wait for that one). Null when the channel does not exist.
    std::unique_ptr<ChannelLease> lockChannel(const std::string& channelId);

private:
    void sweep(SteadyClock::time_point now);
    // Finds the caller's live session and checks the channel's API key; on failure fills `reply`.
    SessionRecord* sessionFor(ChannelLease& channel, const std::string& sessionId, const Caller& caller,
                              HubReply& reply);
    bool apiKeyAccepted(const ChannelRecord& channel, const Caller& caller) const;
    bool isHost(const ChannelRecord& channel, const Caller& caller) const;
    bool lookupBlocked(const std::string& address, SteadyClock::time_point now);
    void noteFailedLookup(const std::string& address, SteadyClock::time_point now);
    void expireIdleSessions(ChannelLease& channel, SteadyClock::time_point now);
    // By value: callers pass ids that live in the records it removes.
    void endSession(ChannelLease& channel, std::string sessionId, const char* why);
    void tellOthers(ChannelLease& channel, const SessionRecord& subject, const char* event);
    void deliver(ChannelLease& channel, SessionRecord& session, MessagePtr message);
    // Null when the store's byte budget is spent; presence notices are always made.
    MessagePtr makeMessage(const SessionRecord& from, const std::string& to, const std::string& type,
                           const std::string& content, bool encrypted, bool ephemeral, int64_t globalOffset,
                           bool presence);
    HubReply connectToChannel(ChannelLease& channel, const ConnectRequest& request, const Caller& caller,
                              SteadyClock::time_point now);
    nlohmann::json iceServersFor(const SessionRecord& session) const;
    size_t channelByteLimit(const ChannelRecord& channel) const;
    HubReply tooLarge() const;
    HubReply pushEphemeral(ChannelLease& channel, const SessionRecord& sender, const PushRequest& request);
    HubReply pushToLog(ChannelLease& channel, const SessionRecord& sender, const PushRequest& request);

    const ChannelHubConfig config_;
    const ChannelHubClocks clocks_;
    const std::unique_ptr<ChannelStore> store_;

    std::mutex sweepMutex_;  // guards lastSweep_
    SteadyClock::time_point lastSweep_{};
    SignInLimiter failedLookups_;     // by caller address, in steady milliseconds
    SignInLimiter channelCreations_;  // by caller address
};

// 32 random lower-case hex digits from the system's secure generator.
std::string randomId();

}  // namespace kavri_platform
