#include "channel_hub.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kavri_platform {
namespace {

using nlohmann::json;

constexpr const char* kUnknownSession = "unknown or expired session; connect again without a session id";
constexpr const char* kWrongChannel = "channel name or password is wrong";
constexpr const char* kApiKeyNeeded = "this channel needs its API key (X-Api-Key)";
constexpr const char* kTooManyMisses = "too many unknown channels or wrong channel passwords; try again later";
constexpr const char* kServerFull = "the server holds as many messages as it may; try again later";
constexpr const char* kChannelFull = "this channel holds as many bytes as it may; its agents must pull first";

std::string channelKey(const std::string& name, const std::string& derivedPassword) {
    return name + "\n" + derivedPassword;
}

}  // namespace

std::string randomId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

// One message as stored: its wire form is fixed at push time (only the receiving inbox's local
// offset is added when it is pulled), and its bytes count against the hub's budget while it lives.
struct ChannelHub::Message {
    Message(json wireForm, std::string recipient, bool isEvent, size_t size, std::shared_ptr<ByteBudget> from)
        : wire(std::move(wireForm)), to(std::move(recipient)), event(isEvent), bytes(size), budget(std::move(from)) {}
    ~Message() { budget->give(bytes); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    const json wire;
    const std::string to;  // empty: every agent
    const bool event;      // presence notice rather than an ephemeral message
    const size_t bytes;    // of the wire form's text
    const std::shared_ptr<ByteBudget> budget;
};

struct ChannelHub::Channel {
    // Fixed at creation.
    std::string id;
    std::string key;  // in channelByKey_
    std::string name;

    std::mutex mutex;  // guards everything below
    bool removed = false;
    bool registered = false;
    std::string apiKey;
    std::string hostKey;
    std::deque<Entry> backlog;
    size_t logBytes = 0;
    int64_t nextGlobalOffset = 0;
    std::map<std::string, std::string> sessionByAgent;
    std::unordered_map<std::string, Session> sessions;  // by id
    // How many inboxes hold each message, so a message sent to many counts once for the channel.
    std::unordered_map<const Message*, size_t> inboxHolders;
    size_t inboxBytes = 0;
    SteadyClock::time_point lastActivity;

    size_t heldBytes() const { return logBytes + inboxBytes; }
};

namespace {

int64_t steadyMs(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

size_t textBytes(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// The inbox copy of a message carries the receiving session's own offset.
json withLocalOffset(const json& wire, int64_t offset) {
    json copy = wire;
    copy["localOffset"] = offset;
    return copy;
}

}  // namespace

ChannelHub::ChannelHub(ChannelHubConfig config, ChannelHubClocks clocks)
    : config_(std::move(config)),
      clocks_(std::move(clocks)),
      serverBytes_(std::make_shared<ByteBudget>(config_.serverBytes)),
      failedLookups_(config_.failedLookupsAllowed, config_.failedLookupWindow),
      channelCreations_(config_.channelCreationsAllowed, config_.failedLookupWindow) {}

ChannelHub::~ChannelHub() = default;

// ---- bookkeeping ---------------------------------------------------------------------------

void ChannelHub::sweep(SteadyClock::time_point now) {
    std::vector<ChannelPtr> all;
    {
        std::lock_guard table(tableMutex_);
        if (now - lastSweep_ < std::chrono::seconds(1)) return;
        lastSweep_ = now;
        all.reserve(channels_.size());
        for (const auto& [id, channel] : channels_) all.push_back(channel);
    }
    // A channel busy with a request is left for the next sweep: no request waits for another channel.
    for (const ChannelPtr& channel : all) {
        std::unique_lock lock(channel->mutex, std::try_to_lock);
        if (!lock || channel->removed) continue;
        expireIdleSessions(*channel, now);
        if (!channel->registered && channel->sessions.empty() &&
            now - channel->lastActivity >= config_.emptyChannelLifetime) {
            dropChannel(*channel);
        }
    }
}

ChannelHub::ChannelPtr ChannelHub::findChannelById(const std::string& id) {
    std::lock_guard table(tableMutex_);
    const auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

ChannelHub::ChannelPtr ChannelHub::findChannelByKey(const std::string& key) {
    std::lock_guard table(tableMutex_);
    const auto it = channelByKey_.find(key);
    return it == channelByKey_.end() ? nullptr : it->second;
}

ChannelHub::ChannelPtr ChannelHub::findChannelOfSession(const std::string& sessionId) {
    std::lock_guard table(tableMutex_);
    const auto it = channelBySession_.find(sessionId);
    return it == channelBySession_.end() ? nullptr : it->second;
}

bool ChannelHub::apiKeyAccepted(const Channel& channel, const Caller& caller) const {
    if (channel.apiKey.empty()) return true;
    const auto matches = [&](const std::string& key) {
        return !key.empty() && caller.apiKey.size() == key.size() &&
               CRYPTO_memcmp(caller.apiKey.data(), key.data(), key.size()) == 0;
    };
    return matches(channel.apiKey) || matches(channel.hostKey);
}

bool ChannelHub::isHost(const Channel& channel, const Caller& caller) const {
    return !channel.hostKey.empty() && caller.apiKey.size() == channel.hostKey.size() &&
           CRYPTO_memcmp(caller.apiKey.data(), channel.hostKey.data(), channel.hostKey.size()) == 0;
}

ChannelHub::Session* ChannelHub::sessionFor(Channel& channel, const std::string& sessionId, const Caller& caller,
                                            HubReply& reply) {
    const auto now = clocks_.steady();
    const auto it = channel.sessions.find(sessionId);
    if (channel.removed || it == channel.sessions.end()) {
        reply = HubReply::fail(404, kUnknownSession);
        return nullptr;
    }
    if (now - it->second.lastSeen >= config_.sessionIdleTimeout) {
        endSession(channel, sessionId, "agent-expired");
        reply = HubReply::fail(404, kUnknownSession);
        return nullptr;
    }
    if (!apiKeyAccepted(channel, caller)) {
        reply = HubReply::fail(401, kApiKeyNeeded);
        return nullptr;
    }
    it->second.lastSeen = now;
    channel.lastActivity = now;
    return &it->second;
}

bool ChannelHub::lookupBlocked(const std::string& address, SteadyClock::time_point now) {
    return failedLookups_.blocked(address, steadyMs(now));
}

void ChannelHub::noteFailedLookup(const std::string& address, SteadyClock::time_point now) {
    failedLookups_.noteFailure(address, steadyMs(now));
}

void ChannelHub::expireIdleSessions(Channel& channel, SteadyClock::time_point now) {
    std::vector<std::string> idle;
    for (const auto& [id, session] : channel.sessions) {
        if (now - session.lastSeen >= config_.sessionIdleTimeout) idle.push_back(id);
    }
    for (const auto& id : idle) endSession(channel, id, "agent-expired");
}

void ChannelHub::dropFromInbox(Channel& channel, Session& session) {
    const Entry& entry = session.inbox.front();
    session.inboxBytes -= entry.message->bytes;
    const auto holders = channel.inboxHolders.find(entry.message.get());
    if (--holders->second == 0) {
        channel.inboxBytes -= entry.message->bytes;
        channel.inboxHolders.erase(holders);
    }
    session.inbox.pop_front();
}

void ChannelHub::deliver(Channel& channel, Session& session, std::shared_ptr<const Message> message) {
    if (++channel.inboxHolders[message.get()] == 1) channel.inboxBytes += message->bytes;
    session.inboxBytes += message->bytes;
    session.inbox.push_back(Entry{session.nextLocalOffset++, std::move(message)});
    while (session.inbox.size() > config_.inboxPerSession) dropFromInbox(channel, session);
}

void ChannelHub::tellOthers(Channel& channel, const Session& subject, const char* event) {
    if (channel.sessionByAgent.empty()) return;
    const json content{{"agentName", subject.agentName}, {"event", event}};
    // Presence notices are small and bounded by the inbox length, so they are kept even when the
    // budgets are spent: an agent must learn that another left.
    const auto notice = makeMessage(subject, "", "CUSTOM", content.dump(), false, false, -1, true);
    for (const auto& [agent, sessionId] : channel.sessionByAgent) {
        if (sessionId == subject.id) continue;
        deliver(channel, channel.sessions.at(sessionId), notice);
    }
}

void ChannelHub::endSession(Channel& channel, std::string sessionId, const char* why) {
    const auto it = channel.sessions.find(sessionId);
    if (it == channel.sessions.end()) return;
    Session& session = it->second;
    channel.sessionByAgent.erase(session.agentName);
    while (!session.inbox.empty()) dropFromInbox(channel, session);
    tellOthers(channel, session, why);
    channel.lastActivity = clocks_.steady();
    channel.sessions.erase(it);
    std::lock_guard table(tableMutex_);
    channelBySession_.erase(sessionId);
}

void ChannelHub::dropChannel(Channel& channel) {
    channel.removed = true;
    std::vector<std::string> sessionIds;
    for (const auto& [id, session] : channel.sessions) sessionIds.push_back(id);
    channel.sessions.clear();
    channel.sessionByAgent.clear();
    channel.inboxHolders.clear();
    channel.inboxBytes = 0;
    channel.backlog.clear();
    channel.logBytes = 0;
    std::lock_guard table(tableMutex_);
    for (const auto& id : sessionIds) channelBySession_.erase(id);
    if (channel.registered) --registeredChannels_;
    channelByKey_.erase(channel.key);
    channels_.erase(channel.id);
}

std::shared_ptr<const ChannelHub::Message> ChannelHub::makeMessage(const Session& from, const std::string& to,
                                                                   const std::string& type, const std::string& content,
                                                                   bool encrypted, bool ephemeral, int64_t globalOffset,
                                                                   bool presence) {
    json wire{{"timestamp", clocks_.wallMs()}, {"from", from.agentName}, {"to", to},
              {"type", type},                  {"content", content},     {"encrypted", encrypted},
              {"ephemeral", ephemeral},        {"globalOffset", globalOffset}, {"localOffset", -1}};
    const size_t bytes = textBytes(wire);
    if (presence) {
        serverBytes_->force(bytes);
    } else if (!serverBytes_->take(bytes)) {
        return nullptr;
    }
    return std::make_shared<const Message>(std::move(wire), to, presence, bytes, serverBytes_);
}

std::unique_lock<std::mutex> ChannelHub::lockChannel(const std::string& channelId) {
    const ChannelPtr channel = findChannelById(channelId);
    if (!channel) return {};
    return std::unique_lock(channel->mutex);
}

// ---- operations ----------------------------------------------------------------------------

HubReply ChannelHub::createChannel(const std::string& name, const std::string& derivedPassword,
                                   const Caller& caller) {
    const auto now = clocks_.steady();
    sweep(now);
    // The answer tells whether a pair existed only to whoever can then connect, so finding counts
    // like connecting: a blocked address finds nothing.
    if (lookupBlocked(caller.address, now)) return HubReply::fail(429, kTooManyMisses);
    const std::string key = channelKey(name, derivedPassword);
    ChannelPtr channel = findChannelByKey(key);
    if (!channel) {
        // A removed PC's channel stays closed to its old password, and no one takes a PC's name early.
        if (!config_.registeredPrefix.empty() && name.starts_with(config_.registeredPrefix)) {
            return HubReply::fail(403, "channels named \"" + config_.registeredPrefix + "…\" belong to registered PCs");
        }
        if (!channelCreations_.reserve(caller.address, steadyMs(now))) {
            return HubReply::fail(429, "too many new channels from this address; try again later");
        }
        std::lock_guard table(tableMutex_);
        if (const auto it = channelByKey_.find(key); it != channelByKey_.end()) {
            channel = it->second;
        } else {
            if (channels_.size() - registeredChannels_ >= config_.maxChannels) {
                return HubReply::fail(503, "the server holds as many channels as it may");
            }
            channel = std::make_shared<Channel>();
            channel->id = randomId();
            channel->key = key;
            channel->name = name;
            channel->lastActivity = now;
            channels_[channel->id] = channel;
            channelByKey_[key] = channel;
        }
    }
    std::lock_guard lock(channel->mutex);
    if (channel->removed) return HubReply::fail(503, "the channel was just dropped; try again");
    if (!apiKeyAccepted(*channel, caller)) return HubReply::fail(401, kApiKeyNeeded);
    channel->lastActivity = now;
    return HubReply::ok(json{{"channelId", channel->id}, {"channelName", channel->name}});
}

std::string ChannelHub::registerChannel(const std::string& name, const std::string& derivedPassword,
                                        const std::string& apiKey, const std::string& hostKey) {
    const std::string key = channelKey(name, derivedPassword);
    for (;;) {
        ChannelPtr channel;
        {
            std::lock_guard table(tableMutex_);
            if (const auto it = channelByKey_.find(key); it != channelByKey_.end()) {
                channel = it->second;
            } else {
                if (registeredChannels_ >= config_.maxRegisteredChannels) return {};
                channel = std::make_shared<Channel>();
                channel->id = randomId();
                channel->key = key;
                channel->name = name;
                channel->registered = true;
                channel->apiKey = apiKey;
                channel->hostKey = hostKey;
                channel->lastActivity = clocks_.steady();
                channels_[channel->id] = channel;
                channelByKey_[key] = channel;
                ++registeredChannels_;
                return channel->id;
            }
        }
        std::lock_guard lock(channel->mutex);
        if (channel->removed) continue;  // dropped meanwhile: make it anew
        channel->apiKey = apiKey;
        channel->hostKey = hostKey;
        if (!channel->registered) {
            channel->registered = true;
            std::lock_guard table(tableMutex_);
            ++registeredChannels_;
        }
        return channel->id;
    }
}

void ChannelHub::unregisterChannel(const std::string& name, const std::string& derivedPassword) {
    const ChannelPtr channel = findChannelByKey(channelKey(name, derivedPassword));
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    if (!channel->removed) dropChannel(*channel);
}

HubReply ChannelHub::connect(const ConnectRequest& request, const Caller& caller) {
    const auto now = clocks_.steady();
    sweep(now);
    ChannelPtr channel;
    const bool byId = !request.channelId.empty();
    if (!byId && (request.channelName.empty() || request.channelPassword.empty())) {
        return HubReply::fail(400, "channelId, or channelName and channelPassword, are required");
    }
    if (lookupBlocked(caller.address, now)) return HubReply::fail(429, kTooManyMisses);
    channel = byId ? findChannelById(request.channelId)
                   : findChannelByKey(channelKey(request.channelName, request.channelPassword));
    if (!channel) {
        noteFailedLookup(caller.address, now);
        return byId ? HubReply::fail(404, "unknown channel") : HubReply::fail(403, kWrongChannel);
    }
    std::lock_guard lock(channel->mutex);
    if (channel->removed) return byId ? HubReply::fail(404, "unknown channel") : HubReply::fail(403, kWrongChannel);
    return connectToChannel(channel, request, caller, now);
}

HubReply ChannelHub::connectToChannel(const ChannelPtr& channelPtr, const ConnectRequest& request,
                                      const Caller& caller, SteadyClock::time_point now) {
    Channel& channel = *channelPtr;
    if (!apiKeyAccepted(channel, caller)) return HubReply::fail(401, kApiKeyNeeded);
    const bool host = isHost(channel, caller);
    if (channel.registered && request.agentName == config_.hostAgentName && !host) {
        return HubReply::fail(403, "the agent name \"" + request.agentName + "\" is kept for this channel's PC");
    }
    expireIdleSessions(channel, now);

    std::string status = "connected";
    Session* session = nullptr;
    if (!request.sessionId.empty()) {
        const auto it = channel.sessions.find(request.sessionId);
        if (it == channel.sessions.end()) {
            if (findChannelOfSession(request.sessionId)) {
                return HubReply::fail(403, "that session belongs to another agent or channel");
            }
            return HubReply::fail(404, kUnknownSession);
        }
        if (it->second.agentName != request.agentName) {
            return HubReply::fail(403, "that session belongs to another agent or channel");
        }
        session = &it->second;
        status = "resumed";
    } else {
        // A live session's name is taken only by who can prove to be that agent: with its session id,
        // or, for the host's name, with the channel's host key.
        if (const auto held = channel.sessionByAgent.find(request.agentName); held != channel.sessionByAgent.end()) {
            if (!(host && request.agentName == config_.hostAgentName)) {
                return HubReply::fail(409, "the agent name \"" + request.agentName +
                                               "\" is connected; resume with its session id or pick another name");
            }
            endSession(channel, held->second, "agent-replaced");
        }
        if (channel.sessions.size() >= config_.maxSessionsPerChannel) {
            return HubReply::fail(503, "this channel has as many agents as it may");
        }
        Session fresh;
        fresh.id = randomId();
        fresh.agentName = request.agentName;
        fresh.agentType = request.agentType;
        fresh.descriptor = request.descriptor;
        fresh.address = caller.address;
        fresh.globalCursor = channel.nextGlobalOffset;
        channel.sessionByAgent[fresh.agentName] = fresh.id;
        {
            std::lock_guard table(tableMutex_);
            channelBySession_[fresh.id] = channelPtr;
        }
        const std::string id = fresh.id;
        session = &channel.sessions.emplace(id, std::move(fresh)).first->second;
        tellOthers(channel, *session, "agent-joined");
    }
    session->lastSeen = now;
    channel.lastActivity = now;
    return HubReply::ok(json{{"status", status},
                             {"sessionId", session->id},
                             {"channelId", channel.id},
                             {"globalOffset", session->globalCursor},
                             {"localOffset", session->localCursor},
                             {"message", status},
                             {"iceServers", config_.iceServers}});
}

HubReply ChannelHub::pull(const PullRequest& request, const Caller& caller) {
    sweep(clocks_.steady());
    const ChannelPtr channel = findChannelOfSession(request.sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);

    // What the answer carries is chosen under the channel's lock; its text is made after.
    std::vector<std::shared_ptr<const Message>> logged;
    std::vector<Entry> inboxed;
    int64_t fromGlobal = 0, nextGlobal = 0, fromLocal = 0, nextLocal = 0;
    {
        std::lock_guard lock(channel->mutex);
        HubReply failure;
        Session* session = sessionFor(*channel, request.sessionId, caller, failure);
        if (session == nullptr) return failure;
        const size_t limit = static_cast<size_t>(std::clamp(request.limit, 1, config_.maxPullLimit));
        size_t answerBytes = 0;
        // Past the answer's byte cap an entry waits for the next pull, unless it is the first.
        const auto fits = [&](const Message& message) {
            if (answerBytes > 0 && answerBytes + message.bytes > config_.pullAnswerBytes) return false;
            answerBytes += message.bytes;
            return true;
        };

        const auto& backlog = channel->backlog;
        const int64_t oldest = backlog.empty() ? channel->nextGlobalOffset : backlog.front().offset;
        fromGlobal = std::clamp(request.globalOffset < 0 ? session->globalCursor : request.globalOffset, oldest,
                                channel->nextGlobalOffset);
        nextGlobal = channel->nextGlobalOffset;
        for (size_t i = static_cast<size_t>(fromGlobal - oldest); i < backlog.size(); ++i) {
            const Entry& entry = backlog[i];
            if (!entry.message->to.empty() && entry.message->to != session->agentName) continue;
            if (logged.size() == limit || !fits(*entry.message)) {
                nextGlobal = entry.offset;
                break;
            }
            logged.push_back(entry.message);
        }

        // The inbox keeps what was not yet acknowledged: asking from L acknowledges everything before L.
        fromLocal = std::clamp(request.localOffset < 0 ? session->localCursor : request.localOffset, int64_t{0},
                               session->nextLocalOffset);
        while (!session->inbox.empty() && session->inbox.front().offset < fromLocal) dropFromInbox(*channel, *session);
        nextLocal = session->nextLocalOffset;
        for (const Entry& entry : session->inbox) {
            if (inboxed.size() == limit || !fits(*entry.message)) {
                nextLocal = entry.offset;
                break;
            }
            inboxed.push_back(entry);
        }
        session->globalCursor = nextGlobal;
        session->localCursor = nextLocal;
    }

    json messages = json::array();
    json events = json::array();
    json ephemeral = json::array();
    for (const auto& message : logged) messages.push_back(message->wire);
    for (const Entry& entry : inboxed) {
        (entry.message->event ? events : ephemeral).push_back(withLocalOffset(entry.message->wire, entry.offset));
    }
    return HubReply::ok(json{{"messages", std::move(messages)},
                             {"events", std::move(events)},
                             {"ephemeralEvents", std::move(ephemeral)},
                             {"globalOffset", fromGlobal},
                             {"nextGlobalOffset", nextGlobal},
                             {"localOffset", fromLocal},
                             {"nextLocalOffset", nextLocal}});
}

HubReply ChannelHub::push(const PushRequest& request, const Caller& caller) {
    sweep(clocks_.steady());
    const ChannelPtr channel = findChannelOfSession(request.sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    std::lock_guard lock(channel->mutex);
    HubReply failure;
    const Session* sender = sessionFor(*channel, request.sessionId, caller, failure);
    if (sender == nullptr) return failure;
    if (!request.to.empty() && !channel->sessionByAgent.contains(request.to)) {
        return HubReply::fail(404, "no agent named \"" + request.to + "\" on this channel");
    }
    return request.ephemeral ? pushEphemeral(*channel, *sender, request) : pushToLog(*channel, *sender, request);
}

size_t ChannelHub::channelByteLimit(const Channel& channel) const {
    return channel.registered ? config_.registeredChannelBytes : config_.unregisteredChannelBytes;
}

HubReply ChannelHub::tooLarge() const {
    return HubReply::fail(413, "the message is larger than this channel takes (" +
                                   std::to_string(config_.maxMessageBytes) + " bytes at most)");
}

HubReply ChannelHub::pushToLog(Channel& channel, const Session& sender, const PushRequest& request) {
    const size_t limit = channelByteLimit(channel);
    auto message = makeMessage(sender, request.to, request.type, request.content, request.encrypted, false,
                               channel.nextGlobalOffset, false);
    if (!message) return HubReply::fail(503, kServerFull);
    if (message->bytes > config_.maxMessageBytes || message->bytes > limit) return tooLarge();
    // The log is a moving window: its oldest messages make room. What inboxes hold waits for a pull.
    if (channel.inboxBytes + message->bytes > limit) return HubReply::fail(429, kChannelFull);
    while (!channel.backlog.empty() && (channel.backlog.size() >= config_.backlogPerChannel ||
                                        channel.heldBytes() + message->bytes > limit)) {
        channel.logBytes -= channel.backlog.front().message->bytes;
        channel.backlog.pop_front();
    }
    const int64_t timestamp = message->wire["timestamp"].get<int64_t>();
    const int64_t offset = channel.nextGlobalOffset++;
    channel.logBytes += message->bytes;
    channel.backlog.push_back(Entry{offset, std::move(message)});
    return HubReply::ok(json{{"globalOffset", offset}, {"timestamp", timestamp}});
}

HubReply ChannelHub::pushEphemeral(Channel& channel, const Session& sender, const PushRequest& request) {
    auto message = makeMessage(sender, request.to, request.type, request.content, request.encrypted, true, -1, false);
    if (!message) return HubReply::fail(503, kServerFull);
    if (message->bytes > config_.maxMessageBytes || message->bytes > channelByteLimit(channel)) {
        return tooLarge();
    }
    if (channel.heldBytes() + message->bytes > channelByteLimit(channel)) return HubReply::fail(429, kChannelFull);
    const auto hasRoom = [&](const Session& session) {
        return session.inboxBytes + message->bytes <= config_.sessionBytes;
    };
    if (!request.to.empty() && !hasRoom(channel.sessions.at(channel.sessionByAgent.at(request.to)))) {
        return HubReply::fail(429, "the inbox of \"" + request.to + "\" is full; it must pull first");
    }
    const int64_t timestamp = message->wire["timestamp"].get<int64_t>();
    int delivered = 0;
    int skipped = 0;
    for (const auto& [agent, sessionId] : channel.sessionByAgent) {
        if (sessionId == sender.id || (!request.to.empty() && agent != request.to)) continue;
        Session& session = channel.sessions.at(sessionId);
        // One agent that does not pull does not stop the others' signals.
        if (!hasRoom(session)) {
            ++skipped;
            continue;
        }
        deliver(channel, session, message);
        ++delivered;
    }
    json answer{{"delivered", delivered}, {"timestamp", timestamp}};
    if (skipped > 0) answer["skipped"] = skipped;
    return HubReply::ok(std::move(answer));
}

HubReply ChannelHub::disconnect(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const ChannelPtr channel = findChannelOfSession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    std::lock_guard lock(channel->mutex);
    HubReply failure;
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    endSession(*channel, sessionId, "agent-left");
    return HubReply::ok(json{{"status", "disconnected"}});
}

HubReply ChannelHub::listAgents(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const ChannelPtr channel = findChannelOfSession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    std::lock_guard lock(channel->mutex);
    HubReply failure;
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    json agents = json::array();
    for (const auto& [agent, id] : channel->sessionByAgent) {
        const Session& session = channel->sessions.at(id);
        agents.push_back(json{{"agentName", session.agentName},
                              {"agentType", session.agentType},
                              {"descriptor", session.descriptor},
                              {"ipAddress", session.address},
                              {"metadata", json::object()},
                              {"role", "member"}});
    }
    return HubReply::ok(std::move(agents));
}

HubReply ChannelHub::listSystemAgents(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const ChannelPtr channel = findChannelOfSession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    std::lock_guard lock(channel->mutex);
    HubReply failure;
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    // This server runs no agents of its own on a channel.
    return HubReply::ok(json::array());
}

}  // namespace kavri_platform
