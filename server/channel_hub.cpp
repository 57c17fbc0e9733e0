/*
 * Implements the channel operations on top of a store that leases out one channel at a time. The
 * caller-facing requests first sweep out what has idled too long, then lease a channel by id, by
 * key or by session, and turn refusals into a HubReply with an HTTP-style status. Requests made
 * with a session id pass through sessionFor, which also keeps that session alive. A push goes
 * either to the channel's shared log or to per-session inboxes, and a pull reads both, moving the
 * session's two cursors. Presence notices take the inbox path too, so sessions learn of joins and
 * departures by pulling.
 */
#include "channel_hub.h"

#include "memory_channel_store.h"
#include "secrets.h"
#include "turn_credentials.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kavri_platform {
namespace {

using nlohmann::json;

// One text serves both a session that was never there and one that timed out, so the caller's
// remedy is the same in both cases.
constexpr const char* kUnknownSession = "unknown or expired session; connect again without a session id";
constexpr const char* kWrongChannel = "channel name or password is wrong";
constexpr const char* kApiKeyNeeded = "this channel needs its API key (X-Api-Key)";
constexpr const char* kTooManyMisses = "too many unknown channels or wrong channel passwords; try again later";
constexpr const char* kServerFull = "the server holds as many messages as it may; try again later";
constexpr const char* kChannelFull = "this channel holds as many bytes as it may; its agents must pull first";

// The newline keeps the two parts apart: name "ab" with password "c" and name "a" with password
// "bc" would otherwise give the same key. Lookup, creation, registration and removal must all
// build the key here, or they would miss each other's channels.
std::string channelKey(const std::string& name, const std::string& derivedPassword) {
    return name + "\n" + derivedPassword;
}

}  // namespace

std::string randomId() {
    std::array<unsigned char, 16> bytes{};
    // A failed generator throws instead of going on with the zeroed buffer, which would hand out
    // the same id again and again.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first, so byte 0x3a becomes "3a" and 16 bytes give 32 digits.
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

namespace {

// The limiters count in plain integers, so steady time is cut down to whole milliseconds before it
// reaches them.
int64_t steadyMs(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Length of the compact JSON text, the unit in which the byte limits are counted. Invalid UTF-8 is
// replaced rather than reported, because dump would otherwise throw on content that a client sent.
size_t textBytes(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// The inbox copy of a message carries the receiving session's own offset.
json withLocalOffset(const json& wire, int64_t offset) {
    // Works on a copy because one stored message can sit in several inboxes, each with a different
    // offset for it.
    json copy = wire;
    copy["localOffset"] = offset;
    return copy;
}

// An empty key matches nothing, not even an empty given key, so a channel without a host key has
// no host. The sizes must agree before CRYPTO_memcmp runs, since it reads key.size() bytes from
// both sides; its running time does not depend on where the bytes differ.
bool sameKey(const std::string& given, const std::string& key) {
    return !key.empty() && given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

}  // namespace

// Without a store of the caller's choosing, messages live in memory under the serverBytes budget.
// Both limiters use the same window length but have their own allowances. The initializers read
// config_, so it has to stay declared before the other members.
ChannelHub::ChannelHub(ChannelHubConfig config, ChannelHubClocks clocks, std::unique_ptr<ChannelStore> store)
    : config_(std::move(config)),
      clocks_(std::move(clocks)),
      store_(store ? std::move(store) : std::make_unique<MemoryChannelStore>(config_.serverBytes)),
      failedLookups_(config_.failedLookupsAllowed, config_.failedLookupWindow),
      channelCreations_(config_.channelCreationsAllowed, config_.failedLookupWindow) {}

ChannelHub::~ChannelHub() = default;

// ---- bookkeeping ---------------------------------------------------------------------------

void ChannelHub::sweep(SteadyClock::time_point now) {
    {
        // The mutex covers only the timestamp, so one thread claims the sweep and walks the
        // channels without holding up the others. A thread that arrives with a slightly older now
        // gets a negative difference and returns as well.
        std::lock_guard guard(sweepMutex_);
        if (now - lastSweep_ < std::chrono::seconds(1)) return;
        lastSweep_ = now;
    }
    // A channel busy with a request is left for the next sweep: no request waits for another channel.
    for (const std::string& id : store_->channelIds()) {
        const auto channel = store_->leaseById(id, false);
        if (!channel) continue;
        // Idle sessions go first, since that can leave the channel empty. It is still not dropped
        // in this same pass: endSession sets lastActivity anew, so with the defaults an abandoned
        // channel lasts another 600 seconds after its last session ended.
        expireIdleSessions(*channel, now);
        if (!channel->channel().registered && channel->sessions().empty() &&
            now - channel->channel().lastActivity >= config_.emptyChannelLifetime) {
            channel->drop();
        }
    }
}

// A channel without an API key is open to anyone who found it. Otherwise either key will do, so
// the host needs to send only its host key.
bool ChannelHub::apiKeyAccepted(const ChannelRecord& channel, const Caller& caller) const {
    if (channel.apiKey.empty()) return true;
    return sameKey(caller.apiKey, channel.apiKey) || sameKey(caller.apiKey, channel.hostKey);
}

bool ChannelHub::isHost(const ChannelRecord& channel, const Caller& caller) const {
    return sameKey(caller.apiKey, channel.hostKey);
}

// Gate for requests that name a session: it must exist, be fresh and come with an accepted key,
// checked in that order. On null, reply holds the answer to return. The pointer is good only while
// the channel stays leased and the session is not ended.
SessionRecord* ChannelHub::sessionFor(ChannelLease& channel, const std::string& sessionId, const Caller& caller,
                                      HubReply& reply) {
    const auto now = clocks_.steady();
    SessionRecord* session = channel.session(sessionId);
    if (session == nullptr) {
        reply = HubReply::fail(404, kUnknownSession);
        return nullptr;
    }
    // Checked here as well because the sweep runs at most once a second and passes over busy
    // channels. The bound is inclusive: at a 60 second timeout, a session last seen exactly 60
    // seconds ago is over.
    if (now - session->lastSeen >= config_.sessionIdleTimeout) {
        endSession(channel, sessionId, "agent-expired");
        reply = HubReply::fail(404, kUnknownSession);
        return nullptr;
    }
    if (!apiKeyAccepted(channel.channel(), caller)) {
        reply = HubReply::fail(401, kApiKeyNeeded);
        return nullptr;
    }
    // Reached only after the key check, so requests with a wrong key do not keep a session or its
    // channel alive.
    session->lastSeen = now;
    channel.channel().lastActivity = now;
    return session;
}

bool ChannelHub::lookupBlocked(const std::string& address, SteadyClock::time_point now) {
    return failedLookups_.blocked(address, steadyMs(now));
}

void ChannelHub::noteFailedLookup(const std::string& address, SteadyClock::time_point now) {
    failedLookups_.noteFailure(address, steadyMs(now));
}

void ChannelHub::expireIdleSessions(ChannelLease& channel, SteadyClock::time_point now) {
    // Ids are gathered before anything is ended, because endSession removes records from the very
    // set being walked.
    std::vector<std::string> idle;
    for (const SessionRecord* session : channel.sessions()) {
        if (now - session->lastSeen >= config_.sessionIdleTimeout) idle.push_back(session->id);
    }
    for (const auto& id : idle) endSession(channel, id, "agent-expired");
}

// Adds first and trims after, so the newest entry stays and the oldest unread ones are lost. With
// inboxPerSession at 1000, the 1001st entry pushes out one.
void ChannelHub::deliver(ChannelLease& channel, SessionRecord& session, MessagePtr message) {
    channel.deliver(session, std::move(message));
    const size_t length = channel.inboxLength(session);
    if (length > config_.inboxPerSession) channel.dropOldestInboxEntries(session, length - config_.inboxPerSession);
}

// Sends one shared notice to every session but the subject. The id test matters for a join, where
// the subject is already on the channel; after an ending it has been removed and matches nobody.
void ChannelHub::tellOthers(ChannelLease& channel, const SessionRecord& subject, const char* event) {
    const std::vector<SessionRecord*> others = channel.sessions();
    if (others.empty()) return;
    const json content{{"agentName", subject.agentName}, {"event", event}};
    // Presence notices are small and bounded by the inbox length, so they are kept even when the
    // budgets are spent: an agent must learn that another left.
    const auto notice = makeMessage(subject, "", "CUSTOM", content.dump(), false, false, -1, true);
    for (SessionRecord* session : others) {
        if (session->id != subject.id) deliver(channel, *session, notice);
    }
}

void ChannelHub::endSession(ChannelLease& channel, std::string sessionId, const char* why) {
    const SessionRecord* session = channel.session(sessionId);
    if (session == nullptr) return;
    // The record is copied before removal because the notice still needs its name and id. Removing
    // before telling keeps the notice out of the departing session's own inbox.
    const SessionRecord ended = *session;
    channel.removeSession(sessionId);
    tellOthers(channel, ended, why);
    // Restarts the empty-channel clock, so a channel's lifetime counts from the last departure and
    // not from the last request.
    channel.channel().lastActivity = clocks_.steady();
}

MessagePtr ChannelHub::makeMessage(const SessionRecord& from, const std::string& to, const std::string& type,
                                   const std::string& content, bool encrypted, bool ephemeral, int64_t globalOffset,
                                   bool presence) {
    // The localOffset of -1 is a placeholder that pull replaces for inbox entries. Messages
    // outside the log also carry -1 as globalOffset.
    json wire{{"timestamp", clocks_.wallMs()}, {"from", from.agentName}, {"to", to},
              {"type", type},                  {"content", content},     {"encrypted", encrypted},
              {"ephemeral", ephemeral},        {"globalOffset", globalOffset}, {"localOffset", -1}};
    // Measured before the JSON is moved into the store; afterwards wire no longer holds the text
    // to measure.
    const size_t bytes = textBytes(wire);
    return store_->makeMessage(std::move(wire), to, presence, bytes, presence);
}

std::unique_ptr<ChannelLease> ChannelHub::lockChannel(const std::string& channelId) {
    return store_->leaseById(channelId, true);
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
    // An existing pair is answered with its present channel, and neither the prefix rule nor the
    // creation allowance is applied to it.
    auto channel = store_->leaseByKey(key);
    if (!channel) {
        // A removed PC's channel stays closed to its old password, and no one takes a PC's name early.
        if (!config_.registeredPrefix.empty() && name.starts_with(config_.registeredPrefix)) {
            return HubReply::fail(403, "channels named \"" + config_.registeredPrefix + "…\" belong to registered PCs");
        }
        if (!channelCreations_.reserve(caller.address, steadyMs(now))) {
            return HubReply::fail(429, "too many new channels from this address; try again later");
        }
        ChannelRecord fresh;
        fresh.id = randomId();
        fresh.key = key;
        fresh.name = name;
        fresh.lastActivity = now;
        // Another request may have created the same key since the lookup above, so the id that
        // comes back can differ from fresh.id. An empty id means a channel limit was reached.
        const CreatedChannel made = store_->findOrCreate(fresh, config_.maxChannels, config_.maxRegisteredChannels);
        if (made.id.empty()) return HubReply::fail(503, "the server holds as many channels as it may");
        channel = store_->leaseById(made.id, true);
        // No lease is held between creating and leasing, so the channel can vanish in that gap.
        if (!channel) return HubReply::fail(503, "the channel was just dropped; try again");
    }
    // Applies to found channels as well as new ones: knowing name and password is not enough to
    // get the id of a channel that has an API key.
    if (!apiKeyAccepted(channel->channel(), caller)) return HubReply::fail(401, kApiKeyNeeded);
    channel->channel().lastActivity = now;
    return HubReply::ok(json{{"channelId", channel->channel().id}, {"channelName", channel->channel().name}});
}

std::string ChannelHub::registerChannel(const std::string& name, const std::string& derivedPassword,
                                        const std::string& apiKey, const std::string& hostKey) {
    ChannelRecord fresh;
    fresh.key = channelKey(name, derivedPassword);
    fresh.name = name;
    fresh.registered = true;
    fresh.apiKey = apiKey;
    fresh.hostKey = hostKey;
    // Repeats only when a found channel disappears before it can be leased. A new one already
    // carries the keys from fresh; an existing one gets them through registerWith under its lease,
    // keeping its id.
    for (;;) {
        fresh.id = randomId();
        fresh.lastActivity = clocks_.steady();
        const CreatedChannel made = store_->findOrCreate(fresh, config_.maxChannels, config_.maxRegisteredChannels);
        if (made.id.empty() || made.created) return made.id;
        const auto channel = store_->leaseById(made.id, true);
        if (!channel) continue;  // dropped meanwhile: make it anew
        channel->registerWith(apiKey, hostKey);
        return made.id;
    }
}

void ChannelHub::unregisterChannel(const std::string& name, const std::string& derivedPassword) {
    if (const auto channel = store_->leaseByKey(channelKey(name, derivedPassword))) channel->drop();
}

HubReply ChannelHub::connect(const ConnectRequest& request, const Caller& caller) {
    const auto now = clocks_.steady();
    sweep(now);
    const bool byId = !request.channelId.empty();
    // A channelId takes precedence, and name and password are then ignored.
    if (!byId && (request.channelName.empty() || request.channelPassword.empty())) {
        return HubReply::fail(400, "channelId, or channelName and channelPassword, are required");
    }
    if (lookupBlocked(caller.address, now)) return HubReply::fail(429, kTooManyMisses);
    const auto channel = byId ? store_->leaseById(request.channelId, true)
                              : store_->leaseByKey(channelKey(request.channelName, request.channelPassword));
    // Only a missing channel counts as a failed lookup. Refusals further on, such as a wrong API
    // key or a taken name, do not use up the address's allowance.
    if (!channel) {
        noteFailedLookup(caller.address, now);
        return byId ? HubReply::fail(404, "unknown channel") : HubReply::fail(403, kWrongChannel);
    }
    return connectToChannel(*channel, request, caller, now);
}

HubReply ChannelHub::connectToChannel(ChannelLease& channel, const ConnectRequest& request, const Caller& caller,
                                      SteadyClock::time_point now) {
    const ChannelRecord& record = channel.channel();
    if (!apiKeyAccepted(record, caller)) return HubReply::fail(401, kApiKeyNeeded);
    const bool host = isHost(record, caller);
    if (record.registered && request.agentName == config_.hostAgentName && !host) {
        return HubReply::fail(403, "the agent name \"" + request.agentName + "\" is kept for this channel's PC");
    }
    // Done before any name or session check, so a name held by a timed-out agent is free again and
    // an expired session cannot be resumed.
    expireIdleSessions(channel, now);

    std::string status = "connected";
    SessionRecord* session = nullptr;
    if (!request.sessionId.empty()) {
        session = channel.session(request.sessionId);
        if (session == nullptr) {
            // Separates a session that lives on another channel (403) from one that is gone (404),
            // after which the client should connect afresh.
            if (store_->sessionExists(request.sessionId)) {
                return HubReply::fail(403, "that session belongs to another agent or channel");
            }
            return HubReply::fail(404, kUnknownSession);
        }
        if (session->agentName != request.agentName) {
            return HubReply::fail(403, "that session belongs to another agent or channel");
        }
        // Resuming keeps the session's cursors and inbox and sends no join notice, as to the
        // others the agent never left.
        status = "resumed";
    } else {
        // A live session's name is taken only by who can prove to be that agent: with its session id,
        // or, for the host's name, with the channel's host key.
        if (const SessionRecord* held = channel.sessionOfAgent(request.agentName)) {
            if (!(host && request.agentName == config_.hostAgentName)) {
                return HubReply::fail(409, "the agent name \"" + request.agentName +
                                               "\" is connected; resume with its session id or pick another name");
            }
            endSession(channel, held->id, "agent-replaced");
        }
        // Counted after a replaced host session has ended, so a host can reconnect to a full
        // channel by taking its own former place.
        if (channel.sessions().size() >= config_.maxSessionsPerChannel) {
            return HubReply::fail(503, "this channel has as many agents as it may");
        }
        SessionRecord fresh;
        fresh.id = randomId();
        fresh.agentName = request.agentName;
        fresh.agentType = request.agentType;
        fresh.descriptor = request.descriptor;
        fresh.address = caller.address;
        // A newcomer starts at the end of the log. With nextGlobalOffset at 50 its first default
        // pull begins at 50; older messages still in the log come only if it asks for a lower
        // offset.
        fresh.globalCursor = record.nextGlobalOffset;
        fresh.lastSeen = now;
        session = &channel.addSession(std::move(fresh));
        tellOthers(channel, *session, "agent-joined");
    }
    session->lastSeen = now;
    channel.channel().lastActivity = now;
    return HubReply::ok(json{{"status", status},
                             {"sessionId", session->id},
                             {"channelId", record.id},
                             {"globalOffset", session->globalCursor},
                             {"localOffset", session->localCursor},
                             {"message", status},
                             {"iceServers", iceServersFor(*session)}});
}

nlohmann::json ChannelHub::iceServersFor(const SessionRecord& session) const {
    if (config_.turnSecret.empty()) return config_.iceServers;
    // The relay sees the user name in clear, so it carries a digest of the session, never the session.
    const int64_t expires = clocks_.wallMs() / 1000 + config_.turnCredentialLifetime.count();
    return withTurnCredentials(config_.iceServers, config_.turnSecret, sha256Hex(session.id).substr(0, 16), expires);
}

HubReply ChannelHub::pull(const PullRequest& request, const Caller& caller,
                          const std::function<void(const std::string&)>& whileHeld) {
    sweep(clocks_.steady());
    // What the answer carries is chosen while the channel is leased; its text is made after.
    std::vector<MessagePtr> logged;
    std::vector<StoredEntry> inboxed;
    int64_t fromGlobal = 0, nextGlobal = 0, fromLocal = 0, nextLocal = 0;
    {
        // The lease lasts only to the end of this block. The collected message pointers keep their
        // contents alive afterwards, even if another request drops the entries from the log or an
        // inbox.
        const auto channel = store_->leaseBySession(request.sessionId);
        if (!channel) return HubReply::fail(404, kUnknownSession);
        HubReply failure;
        SessionRecord* session = sessionFor(*channel, request.sessionId, caller, failure);
        if (session == nullptr) return failure;
        // Called before anything is read, so a change made after this pull's reading is not taken
        // for one it already saw.
        if (whileHeld) whileHeld(channel->channel().id);
        // A limit of 0 or less becomes 1. It applies to log and inbox separately, while the byte
        // cap below is shared, so a large log part can leave the inbox for the next pull.
        const size_t limit = static_cast<size_t>(std::clamp(request.limit, 1, config_.maxPullLimit));
        size_t answerBytes = 0;
        // Past the answer's byte cap an entry waits for the next pull, unless it is the first.
        const auto fits = [&](const StoredMessage& message) {
            if (answerBytes > 0 && answerBytes + message.bytes > config_.pullAnswerBytes) return false;
            answerBytes += message.bytes;
            return true;
        };

        const int64_t end = channel->channel().nextGlobalOffset;
        // A negative offset means the stored cursor. Anything else is forced into what the log
        // still holds: with offsets 40 to 49 kept, asking for 10 starts at 40 and asking for 99
        // gives 50, an empty read.
        fromGlobal = std::clamp(request.globalOffset < 0 ? session->globalCursor : request.globalOffset,
                                channel->oldestLogOffset(), end);
        // Stays at the end unless reading stops early, so the cursor also passes messages
        // addressed to others.
        nextGlobal = end;
        channel->readLog(fromGlobal, [&](const StoredEntry& entry) {
            if (!entry.message->to.empty() && entry.message->to != session->agentName) return true;
            if (logged.size() == limit || !fits(*entry.message)) {
                // The entry that did not fit becomes the next start. With limit 1 and offsets 5
                // (ours), 6 (another agent's) and 7 (ours), the answer carries 5 and the next pull
                // starts at 7.
                nextGlobal = entry.offset;
                return false;
            }
            logged.push_back(entry.message);
            return true;
        });

        // The inbox keeps what was not yet acknowledged: asking from L acknowledges everything before L.
        fromLocal = std::clamp(request.localOffset < 0 ? session->localCursor : request.localOffset, int64_t{0},
                               session->nextLocalOffset);
        // Offset of the oldest entry still held. With nextLocalOffset 12 and 5 entries waiting
        // that is 7, so a pull from 10 drops the three entries 7, 8 and 9. This relies on inboxes
        // losing entries only from the front.
        const int64_t acknowledged = session->nextLocalOffset - static_cast<int64_t>(channel->inboxLength(*session));
        if (fromLocal > acknowledged) channel->dropOldestInboxEntries(*session, static_cast<size_t>(fromLocal - acknowledged));
        nextLocal = session->nextLocalOffset;
        channel->readInbox(*session, [&](const StoredEntry& entry) {
            if (inboxed.size() == limit || !fits(*entry.message)) {
                nextLocal = entry.offset;
                return false;
            }
            inboxed.push_back(entry);
            return true;
        });
        // Entries sent now stay in the inbox until a later pull starts beyond them, so a client
        // that lost this answer can ask again with its old localOffset. A pull with a negative
        // offset continues from these cursors and thereby acknowledges them.
        session->globalCursor = nextGlobal;
        session->localCursor = nextLocal;
    }

    json messages = json::array();
    json events = json::array();
    json ephemeral = json::array();
    for (const auto& message : logged) messages.push_back(message->wire);
    for (const StoredEntry& entry : inboxed) {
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
    const auto channel = store_->leaseBySession(request.sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    HubReply failure;
    const SessionRecord* sender = sessionFor(*channel, request.sessionId, caller, failure);
    if (sender == nullptr) return failure;
    // An unknown recipient is refused before a message is made. The lease is kept through the
    // push, so pushEphemeral can look the same name up again and count on finding it.
    if (!request.to.empty() && channel->sessionOfAgent(request.to) == nullptr) {
        return HubReply::fail(404, "no agent named \"" + request.to + "\" on this channel");
    }
    return request.ephemeral ? pushEphemeral(*channel, *sender, request) : pushToLog(*channel, *sender, request);
}

size_t ChannelHub::channelByteLimit(const ChannelRecord& channel) const {
    return channel.registered ? config_.registeredChannelBytes : config_.unregisteredChannelBytes;
}

HubReply ChannelHub::tooLarge() const {
    return HubReply::fail(413, "the message is larger than this channel takes (" +
                                   std::to_string(config_.maxMessageBytes) + " bytes at most)");
}

// The offset is written into the message before it is appended. That holds because the channel is
// leased throughout, so no other push can take nextGlobalOffset in between.
HubReply ChannelHub::pushToLog(ChannelLease& channel, const SessionRecord& sender, const PushRequest& request) {
    const size_t limit = channelByteLimit(channel.channel());
    auto message = makeMessage(sender, request.to, request.type, request.content, request.encrypted, false,
                               channel.channel().nextGlobalOffset, false);
    if (!message) return HubReply::fail(503, kServerFull);
    if (message->bytes > config_.maxMessageBytes || message->bytes > limit) return tooLarge();
    // The log is a moving window: its oldest messages make room. What inboxes hold waits for a pull.
    if (channel.inboxBytes() + message->bytes > limit) return HubReply::fail(429, kChannelFull);
    // With a limit of 1024 KB, inboxes at 100 KB and a 60 KB message, the log is cut to at most
    // 864 KB. The count test uses >= to leave a place for the new entry: a full log of 1000 goes
    // to 999 before the append.
    while (channel.logLength() > 0 && (channel.logLength() >= config_.backlogPerChannel ||
                                       channel.logBytes() + channel.inboxBytes() + message->bytes > limit)) {
        channel.dropOldestLogEntry();
    }
    // Read first, because the next line moves the message away.
    const int64_t timestamp = message->wire["timestamp"].get<int64_t>();
    const int64_t offset = channel.append(std::move(message));
    return HubReply::ok(json{{"globalOffset", offset}, {"timestamp", timestamp}});
}

HubReply ChannelHub::pushEphemeral(ChannelLease& channel, const SessionRecord& sender, const PushRequest& request) {
    auto message = makeMessage(sender, request.to, request.type, request.content, request.encrypted, true, -1, false);
    if (!message) return HubReply::fail(503, kServerFull);
    const size_t limit = channelByteLimit(channel.channel());
    if (message->bytes > config_.maxMessageBytes || message->bytes > limit) return tooLarge();
    // Unlike a logged push, this one evicts nothing from the log: log, inboxes and the new message
    // must fit together, or the sender is told to wait.
    if (channel.logBytes() + channel.inboxBytes() + message->bytes > limit) return HubReply::fail(429, kChannelFull);
    const auto hasRoom = [&](const SessionRecord& session) {
        return channel.inboxBytes(session) + message->bytes <= config_.sessionBytes;
    };
    // A directed message to a full inbox fails outright, whereas a broadcast passes over full
    // inboxes and reports their number as skipped.
    if (!request.to.empty() && !hasRoom(*channel.sessionOfAgent(request.to))) {
        return HubReply::fail(429, "the inbox of \"" + request.to + "\" is full; it must pull first");
    }
    const int64_t timestamp = message->wire["timestamp"].get<int64_t>();
    int delivered = 0;
    int skipped = 0;
    for (SessionRecord* session : channel.sessions()) {
        // The sender never receives its own message, so one addressed to the sender's own name
        // succeeds with delivered at 0.
        if (session->id == sender.id || (!request.to.empty() && session->agentName != request.to)) continue;
        // One agent that does not pull does not stop the others' signals.
        if (!hasRoom(*session)) {
            ++skipped;
            continue;
        }
        deliver(channel, *session, message);
        ++delivered;
    }
    json answer{{"delivered", delivered}, {"timestamp", timestamp}};
    if (skipped > 0) answer["skipped"] = skipped;
    return HubReply::ok(std::move(answer));
}

HubReply ChannelHub::disconnect(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const auto channel = store_->leaseBySession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    HubReply failure;
    // Checking the session first means that one already timed out ends as expired and gets 404,
    // and that leaving a keyed channel needs its key too.
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    endSession(*channel, sessionId, "agent-left");
    return HubReply::ok(json{{"status", "disconnected"}});
}

HubReply ChannelHub::listAgents(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const auto channel = store_->leaseBySession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    HubReply failure;
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    json agents = json::array();
    // The caller's own session is in the list as well.
    for (const SessionRecord* session : channel->sessions()) {
        agents.push_back(json{{"agentName", session->agentName},
                              {"agentType", session->agentType},
                              {"descriptor", session->descriptor},
                              {"ipAddress", session->address},
                              {"metadata", json::object()},
                              {"role", "member"}});
    }
    return HubReply::ok(std::move(agents));
}

HubReply ChannelHub::listSystemAgents(const std::string& sessionId, const Caller& caller) {
    sweep(clocks_.steady());
    const auto channel = store_->leaseBySession(sessionId);
    if (!channel) return HubReply::fail(404, kUnknownSession);
    HubReply failure;
    // The empty answer still requires a valid session, and asking for it counts as activity that
    // keeps the session alive.
    if (sessionFor(*channel, sessionId, caller, failure) == nullptr) return failure;
    // This server runs no agents of its own on a channel.
    return HubReply::ok(json::array());
}

}  // namespace kavri_platform
