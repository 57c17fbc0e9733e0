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

ChannelHub::ChannelHub(ChannelHubConfig config, ChannelHubClocks clocks)
    : config_(std::move(config)), clocks_(std::move(clocks)) {}

// ---- bookkeeping ---------------------------------------------------------------------------

void ChannelHub::sweep(SteadyClock::time_point now) {
    if (now - lastSweep_ < std::chrono::seconds(1)) return;
    lastSweep_ = now;
    std::vector<std::string> idle;
    for (const auto& [id, session] : sessions_) {
        if (now - session.lastSeen >= config_.sessionIdleTimeout) idle.push_back(id);
    }
    for (const auto& id : idle) endSession(id, "agent-expired");
    for (auto it = channels_.begin(); it != channels_.end();) {
        const Channel& channel = it->second;
        if (!channel.registered && channel.sessionByAgent.empty() &&
            now - channel.lastActivity >= config_.emptyChannelLifetime) {
            channelByKey_.erase(channel.key);
            it = channels_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(failedLookups_,
                  [&](const auto& entry) { return now - entry.second.windowStart >= config_.failedLookupWindow; });
}

ChannelHub::Channel* ChannelHub::findOrCreateChannel(const std::string& name, const std::string& derivedPassword) {
    const std::string key = channelKey(name, derivedPassword);
    if (const auto it = channelByKey_.find(key); it != channelByKey_.end()) return &channels_.at(it->second);
    if (channels_.size() >= config_.maxChannels) return nullptr;
    Channel channel;
    channel.id = randomId();
    channel.key = key;
    channel.name = name;
    channel.lastActivity = clocks_.steady();
    channelByKey_[key] = channel.id;
    return &channels_.emplace(channel.id, std::move(channel)).first->second;
}

bool ChannelHub::apiKeyAccepted(const Channel& channel, const Caller& caller) const {
    if (channel.apiKey.empty()) return true;
    return caller.apiKey.size() == channel.apiKey.size() &&
           CRYPTO_memcmp(caller.apiKey.data(), channel.apiKey.data(), channel.apiKey.size()) == 0;
}

ChannelHub::Session* ChannelHub::sessionFor(const std::string& sessionId, const Caller& caller, HubReply& reply) {
    const auto it = sessions_.find(sessionId);
    if (sessionId.empty() || it == sessions_.end()) {
        reply = HubReply::fail(404, kUnknownSession);
        return nullptr;
    }
    Session& session = it->second;
    Channel& channel = channels_.at(session.channelId);
    if (!apiKeyAccepted(channel, caller)) {
        reply = HubReply::fail(401, kApiKeyNeeded);
        return nullptr;
    }
    session.lastSeen = clocks_.steady();
    channel.lastActivity = session.lastSeen;
    return &session;
}

bool ChannelHub::lookupBlocked(const std::string& address, SteadyClock::time_point now) {
    const auto it = failedLookups_.find(address);
    if (it == failedLookups_.end()) return false;
    if (now - it->second.windowStart >= config_.failedLookupWindow) {
        failedLookups_.erase(it);
        return false;
    }
    return it->second.count >= config_.failedLookupsAllowed;
}

void ChannelHub::noteFailedLookup(const std::string& address, SteadyClock::time_point now) {
    Failures& failures = failedLookups_[address];
    if (failures.count == 0) failures.windowStart = now;
    ++failures.count;
}

void ChannelHub::deliver(Session& session, Entry entry) {
    entry.offset = session.nextLocalOffset++;
    entry.wire["localOffset"] = entry.offset;
    session.inbox.push_back(std::move(entry));
    while (session.inbox.size() > config_.inboxPerSession) session.inbox.pop_front();
}

void ChannelHub::tellOthers(Channel& channel, const Session& subject, const char* event) {
    const json content{{"agentName", subject.agentName}, {"event", event}};
    for (const auto& [agent, sessionId] : channel.sessionByAgent) {
        if (sessionId == subject.id) continue;
        Entry entry;
        entry.event = true;
        entry.wire = messageWire(subject, agent, "CUSTOM", content.dump(), false, false);
        deliver(sessions_.at(sessionId), std::move(entry));
    }
}

void ChannelHub::endSession(std::string sessionId, const char* why) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    Channel& channel = channels_.at(it->second.channelId);
    channel.sessionByAgent.erase(it->second.agentName);
    tellOthers(channel, it->second, why);
    channel.lastActivity = clocks_.steady();
    sessions_.erase(it);
}

json ChannelHub::messageWire(const Session& from, const std::string& to, const std::string& type,
                             const std::string& content, bool encrypted, bool ephemeral) const {
    return json{{"timestamp", clocks_.wallMs()}, {"from", from.agentName}, {"to", to},
                {"type", type},                  {"content", content},     {"encrypted", encrypted},
                {"ephemeral", ephemeral},        {"globalOffset", -1},     {"localOffset", -1}};
}

// ---- operations ----------------------------------------------------------------------------

HubReply ChannelHub::createChannel(const std::string& name, const std::string& derivedPassword,
                                   const Caller& caller) {
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    Channel* channel = findOrCreateChannel(name, derivedPassword);
    if (channel == nullptr) return HubReply::fail(503, "the server holds as many channels as it may");
    if (!apiKeyAccepted(*channel, caller)) return HubReply::fail(401, kApiKeyNeeded);
    channel->lastActivity = clocks_.steady();
    return HubReply::ok(json{{"channelId", channel->id}, {"channelName", channel->name}});
}

std::string ChannelHub::registerChannel(const std::string& name, const std::string& derivedPassword,
                                        const std::string& apiKey) {
    std::lock_guard lock(mutex_);
    Channel* channel = findOrCreateChannel(name, derivedPassword);
    if (channel == nullptr) return {};
    channel->apiKey = apiKey;
    channel->registered = true;
    return channel->id;
}

HubReply ChannelHub::connect(const ConnectRequest& request, const Caller& caller) {
    std::lock_guard lock(mutex_);
    const auto now = clocks_.steady();
    sweep(now);

    Channel* channel = nullptr;
    if (!request.channelId.empty()) {
        const auto it = channels_.find(request.channelId);
        if (it == channels_.end()) return HubReply::fail(404, "unknown channel");
        channel = &it->second;
    } else if (!request.channelName.empty() && !request.channelPassword.empty()) {
        if (lookupBlocked(caller.address, now)) {
            return HubReply::fail(429, "too many wrong channel passwords; try again later");
        }
        const auto it = channelByKey_.find(channelKey(request.channelName, request.channelPassword));
        if (it == channelByKey_.end()) {
            noteFailedLookup(caller.address, now);
            return HubReply::fail(403, kWrongChannel);
        }
        channel = &channels_.at(it->second);
    } else {
        return HubReply::fail(400, "channelId, or channelName and channelPassword, are required");
    }
    if (!apiKeyAccepted(*channel, caller)) return HubReply::fail(401, kApiKeyNeeded);

    std::string status = "connected";
    Session* session = nullptr;
    if (!request.sessionId.empty()) {
        const auto it = sessions_.find(request.sessionId);
        if (it == sessions_.end()) return HubReply::fail(404, kUnknownSession);
        if (it->second.channelId != channel->id || it->second.agentName != request.agentName) {
            return HubReply::fail(403, "that session belongs to another agent or channel");
        }
        session = &it->second;
        status = "resumed";
    } else {
        // One session per agent name: a new connect under a held name replaces the old session.
        if (const auto held = channel->sessionByAgent.find(request.agentName); held != channel->sessionByAgent.end()) {
            endSession(held->second, "agent-replaced");
        }
        if (channel->sessionByAgent.size() >= config_.maxSessionsPerChannel) {
            return HubReply::fail(503, "this channel has as many agents as it may");
        }
        Session fresh;
        fresh.id = randomId();
        fresh.channelId = channel->id;
        fresh.agentName = request.agentName;
        fresh.agentType = request.agentType;
        fresh.descriptor = request.descriptor;
        fresh.address = caller.address;
        fresh.globalCursor = channel->nextGlobalOffset;
        channel->sessionByAgent[fresh.agentName] = fresh.id;
        session = &sessions_.emplace(fresh.id, std::move(fresh)).first->second;
        tellOthers(*channel, *session, "agent-joined");
    }
    session->lastSeen = now;
    channel->lastActivity = now;
    return HubReply::ok(json{{"status", status},
                             {"sessionId", session->id},
                             {"channelId", channel->id},
                             {"globalOffset", session->globalCursor},
                             {"localOffset", session->localCursor},
                             {"message", status},
                             {"iceServers", config_.iceServers}});
}

HubReply ChannelHub::pull(const PullRequest& request, const Caller& caller) {
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    HubReply failure;
    Session* session = sessionFor(request.sessionId, caller, failure);
    if (session == nullptr) return failure;
    const Channel& channel = channels_.at(session->channelId);
    const size_t limit = static_cast<size_t>(std::clamp(request.limit, 1, config_.maxPullLimit));

    const int64_t oldest = channel.backlog.empty() ? channel.nextGlobalOffset : channel.backlog.front().offset;
    const int64_t fromGlobal =
        std::clamp(request.globalOffset < 0 ? session->globalCursor : request.globalOffset, oldest,
                   channel.nextGlobalOffset);
    json messages = json::array();
    int64_t nextGlobal = channel.nextGlobalOffset;
    for (size_t i = static_cast<size_t>(fromGlobal - oldest); i < channel.backlog.size(); ++i) {
        const Entry& entry = channel.backlog[i];
        if (!entry.to.empty() && entry.to != session->agentName) continue;
        if (messages.size() == limit) {
            nextGlobal = entry.offset;
            break;
        }
        messages.push_back(entry.wire);
    }

    // The inbox keeps what was not yet acknowledged: asking from L acknowledges everything before L.
    const int64_t fromLocal =
        std::clamp(request.localOffset < 0 ? session->localCursor : request.localOffset, int64_t{0},
                   session->nextLocalOffset);
    while (!session->inbox.empty() && session->inbox.front().offset < fromLocal) session->inbox.pop_front();
    json events = json::array();
    json ephemeral = json::array();
    int64_t nextLocal = session->nextLocalOffset;
    size_t taken = 0;
    for (const Entry& entry : session->inbox) {
        if (taken == limit) {
            nextLocal = entry.offset;
            break;
        }
        (entry.event ? events : ephemeral).push_back(entry.wire);
        ++taken;
    }
    session->globalCursor = nextGlobal;
    session->localCursor = nextLocal;
    return HubReply::ok(json{{"messages", std::move(messages)},
                             {"events", std::move(events)},
                             {"ephemeralEvents", std::move(ephemeral)},
                             {"globalOffset", fromGlobal},
                             {"nextGlobalOffset", nextGlobal},
                             {"localOffset", fromLocal},
                             {"nextLocalOffset", nextLocal}});
}

HubReply ChannelHub::push(const PushRequest& request, const Caller& caller) {
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    HubReply failure;
    Session* sender = sessionFor(request.sessionId, caller, failure);
    if (sender == nullptr) return failure;
    Channel& channel = channels_.at(sender->channelId);
    if (!request.to.empty() && !channel.sessionByAgent.contains(request.to)) {
        return HubReply::fail(404, "no agent named \"" + request.to + "\" on this channel");
    }
    json wire = messageWire(*sender, request.to, request.type, request.content, request.encrypted, request.ephemeral);
    const int64_t timestamp = wire["timestamp"].get<int64_t>();

    if (request.ephemeral) {
        int delivered = 0;
        for (const auto& [agent, sessionId] : channel.sessionByAgent) {
            if (sessionId == sender->id || (!request.to.empty() && agent != request.to)) continue;
            Entry entry;
            entry.to = request.to;
            entry.wire = wire;
            deliver(sessions_.at(sessionId), std::move(entry));
            ++delivered;
        }
        return HubReply::ok(json{{"delivered", delivered}, {"timestamp", timestamp}});
    }

    Entry entry;
    entry.offset = channel.nextGlobalOffset++;
    entry.to = request.to;
    wire["globalOffset"] = entry.offset;
    entry.wire = std::move(wire);
    channel.backlog.push_back(std::move(entry));
    while (channel.backlog.size() > config_.backlogPerChannel) channel.backlog.pop_front();
    return HubReply::ok(json{{"globalOffset", channel.nextGlobalOffset - 1}, {"timestamp", timestamp}});
}

HubReply ChannelHub::disconnect(const std::string& sessionId, const Caller& caller) {
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    HubReply failure;
    if (sessionFor(sessionId, caller, failure) == nullptr) return failure;
    endSession(sessionId, "agent-left");
    return HubReply::ok(json{{"status", "disconnected"}});
}

HubReply ChannelHub::listAgents(const std::string& sessionId, const Caller& caller) {
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    HubReply failure;
    const Session* self = sessionFor(sessionId, caller, failure);
    if (self == nullptr) return failure;
    json agents = json::array();
    for (const auto& [agent, id] : channels_.at(self->channelId).sessionByAgent) {
        const Session& session = sessions_.at(id);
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
    std::lock_guard lock(mutex_);
    sweep(clocks_.steady());
    HubReply failure;
    if (sessionFor(sessionId, caller, failure) == nullptr) return failure;
    // This server runs no agents of its own on a channel.
    return HubReply::ok(json::array());
}

}  // namespace kavri_platform
