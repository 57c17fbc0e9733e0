#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavri_platform {

using SteadyClock = std::chrono::steady_clock;

struct ChannelHubConfig {
    std::chrono::seconds sessionIdleTimeout{60};       // a session that makes no request this long ends
    std::chrono::seconds emptyChannelLifetime{86400};  // an unregistered channel without sessions is dropped
    size_t backlogPerChannel = 1000;                   // ordinary messages kept; the oldest go first
    size_t inboxPerSession = 1000;                     // ephemeral messages and events waiting per session
    size_t maxChannels = 10000;
    size_t maxSessionsPerChannel = 64;
    int32_t maxPullLimit = 1000;
    int failedLookupsAllowed = 10;                // wrong name/password answers per address and window
    std::chrono::seconds failedLookupWindow{60};  // ...after which that address waits out the window
    nlohmann::json iceServers = nlohmann::json::array();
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
};

struct PushRequest {
    std::string sessionId;
    std::string type;
    std::string to;  // empty: every agent of the channel
    std::string content;
    bool encrypted = false;
    bool ephemeral = false;
};

// The channels, their sessions and messages, in memory. Thread-safe: every operation takes the
// hub's one lock for a short, bounded time.
class ChannelHub {
public:
    explicit ChannelHub(ChannelHubConfig config, ChannelHubClocks clocks = {});

    HubReply createChannel(const std::string& name, const std::string& derivedPassword, const Caller& caller);
    HubReply connect(const ConnectRequest& request, const Caller& caller);
    HubReply pull(const PullRequest& request, const Caller& caller);
    HubReply push(const PushRequest& request, const Caller& caller);
    HubReply disconnect(const std::string& sessionId, const Caller& caller);
    HubReply listAgents(const std::string& sessionId, const Caller& caller);
    HubReply listSystemAgents(const std::string& sessionId, const Caller& caller);

    // Creates (or finds) the channel of name + derived password and makes every later request to it
    // need `apiKey`; registered channels are never dropped for being idle. Returns the channel id, or
    // empty when the channel limit is reached. For the account service.
    std::string registerChannel(const std::string& name, const std::string& derivedPassword, const std::string& apiKey);

private:
    struct Entry {
        int64_t offset = 0;
        bool event = false;  // presence notice rather than an ephemeral message
        std::string to;
        nlohmann::json wire;
    };
    struct Channel {
        std::string id;
        std::string key;  // in channelByKey_
        std::string name;
        std::string apiKey;
        bool registered = false;
        std::deque<Entry> backlog;
        int64_t nextGlobalOffset = 0;
        std::map<std::string, std::string> sessionByAgent;
        SteadyClock::time_point lastActivity;
    };
    struct Session {
        std::string id;
        std::string channelId;
        std::string agentName;
        std::string agentType;
        std::string descriptor;
        std::string address;
        std::deque<Entry> inbox;
        int64_t nextLocalOffset = 0;
        int64_t globalCursor = 0;
        int64_t localCursor = 0;
        SteadyClock::time_point lastSeen;
    };
    struct Failures {
        int count = 0;
        SteadyClock::time_point windowStart;
    };

    void sweep(SteadyClock::time_point now);
    Channel* findOrCreateChannel(const std::string& name, const std::string& derivedPassword);
    // Finds the caller's session and checks the channel's API key; on failure fills `reply`.
    Session* sessionFor(const std::string& sessionId, const Caller& caller, HubReply& reply);
    bool apiKeyAccepted(const Channel& channel, const Caller& caller) const;
    bool lookupBlocked(const std::string& address, SteadyClock::time_point now);
    void noteFailedLookup(const std::string& address, SteadyClock::time_point now);
    void endSession(std::string sessionId, const char* why);
    void tellOthers(Channel& channel, const Session& subject, const char* event);
    void deliver(Session& session, Entry entry);
    nlohmann::json messageWire(const Session& from, const std::string& to, const std::string& type,
                               const std::string& content, bool encrypted, bool ephemeral) const;

    ChannelHubConfig config_;
    ChannelHubClocks clocks_;
    std::mutex mutex_;
    std::unordered_map<std::string, Channel> channels_;            // by id
    std::unordered_map<std::string, std::string> channelByKey_;    // name + "\n" + derived password -> id
    std::unordered_map<std::string, Session> sessions_;            // by id
    std::unordered_map<std::string, Failures> failedLookups_;      // by caller address
    SteadyClock::time_point lastSweep_{};
};

// 32 random lower-case hex digits from the system's secure generator.
std::string randomId();

}  // namespace kavri_platform
