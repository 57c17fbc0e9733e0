/*
 * Keeps channels in Redis so that several server instances can share them. A channel is worked on
 * only through a lease: a Redis key with an expiry, taken by `leaseById`, under which the channel
 * and its sessions are loaded into memory. Changes gather there and in a queue of commands, which
 * is sent before each read that could depend on it and finally when the lease is destroyed,
 * together with the release and the news of the change. Steps that must be atomic across
 * instances, such as counting against a limit, run as Lua scripts. Byte totals are kept beside the
 * data, per session, channel and server.
 */
#include "redis_channel_store.h"

#include "app/log.h"
#include "channel_hub.h"
#include "secrets.h"

#include <hiredis/hiredis.h>

#include <map>
#include <thread>
#include <unordered_map>

namespace kavri_platform {
namespace {

using nlohmann::json;

// Finds or makes a channel and counts it against the limit of its kind, in one step for every instance.
// KEYS: key index, counts, channel hash, channel set. ARGV: id, registered, max unregistered,
// max registered, then the channel hash's fields and values.
constexpr const char* kFindOrCreate = R"(
local existing = redis.call('GET', KEYS[1])
if existing then return {existing, 0} end
local kind = ARGV[2] == '1' and 'registered' or 'unregistered'
local limit = tonumber(ARGV[2] == '1' and ARGV[4] or ARGV[3])
if tonumber(redis.call('HGET', KEYS[2], kind) or '0') >= limit then return {'', 0} end
redis.call('HINCRBY', KEYS[2], kind, 1)
redis.call('SET', KEYS[1], ARGV[1])
redis.call('HSET', KEYS[3], unpack(ARGV, 5))
redis.call('SADD', KEYS[4], ARGV[1])
return {ARGV[1], 1}
)";

// Drops the oldest ARGV[1] entries of an inbox; a message leaves the channel with its last holder.
// KEYS: inbox, holders, messages, server bytes. Returns the bytes the session and the channel freed.
constexpr const char* kDropInbox = R"(
local entries = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', ARGV[1])
local sessionFreed, channelFreed = 0, 0
for _, entry in ipairs(entries) do
  local f = entry[2]
  local k, b = f[2], tonumber(f[4])
  sessionFreed = sessionFreed + b
  redis.call('XDEL', KEYS[1], entry[1])
  if redis.call('HINCRBY', KEYS[2], k, -1) <= 0 then
    redis.call('HDEL', KEYS[2], k)
    redis.call('HDEL', KEYS[3], k)
    channelFreed = channelFreed + b
  end
end
if channelFreed > 0 then redis.call('DECRBY', KEYS[4], channelFreed) end
return {sessionFreed, channelFreed}
)";

// Drops the oldest log entry. KEYS: log, server bytes. Returns its bytes.
constexpr const char* kDropLog = R"(
local entries = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', 1)
if #entries == 0 then return 0 end
local b = tonumber(entries[1][2][6])
redis.call('XDEL', KEYS[1], entries[1][1])
redis.call('DECRBY', KEYS[2], b)
return b
)";

// Gives a lease up only when it is still ours: one that expired may be another's by now.
constexpr const char* kRelease = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)";

// Times are stored as whole milliseconds since the clock's epoch, so anything finer is lost when
// `timeOf` reads them back.
int64_t msOf(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SteadyClock::time_point timeOf(int64_t ms) { return SteadyClock::time_point{} + std::chrono::milliseconds(ms); }

// Stream ids carry offsets: offset N is id "N+1-0", as Redis takes no "0-0".
std::string streamId(int64_t offset) { return std::to_string(offset + 1) + "-0"; }

// Undoes `streamId`: "8-0" gives 8 and so offset 7. An id that does not start with a number makes
// `stoll` throw.
int64_t offsetOf(const redisReply* id) {
    const std::string text = RedisReply::textOf(id);
    return std::stoll(text.substr(0, text.find('-'))) - 1;
}

// HGETALL answers with one flat list of names and values. A missing hash gives an empty list and
// so an empty map, which `load` takes to mean that the channel is gone.
std::map<std::string, std::string> fieldsOf(const RedisReply& reply) {
    std::map<std::string, std::string> fields;
    for (size_t i = 0; i + 1 < reply.size(); i += 2) {
        fields[RedisReply::textOf(reply.at(i))] = RedisReply::textOf(reply.at(i + 1));
    }
    return fields;
}

// A stream entry's fields, which come as an array of names and values.
std::map<std::string, std::string> entryFields(const redisReply* entry) {
    std::map<std::string, std::string> fields;
    const redisReply* list = entry->element[1];
    for (size_t i = 0; i + 1 < list->elements; i += 2) {
        fields[RedisReply::textOf(list->element[i])] = RedisReply::textOf(list->element[i + 1]);
    }
    return fields;
}

// A missing or empty field counts as 0, so a hash just made by `findOrCreate`, which has no byte
// or length fields yet, loads with zero totals. Other text that is no number throws.
int64_t number(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() || it->second.empty() ? 0 : std::stoll(it->second);
}

std::string text(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

MessagePtr messageOf(const std::string& wire, const std::string& to, bool event, size_t bytes) {
    return std::make_shared<const StoredMessage>(json::parse(wire), to, event, bytes, nullptr);
}

}  // namespace

// One request's exclusive hold on a channel. It is built once the lease key is set, and `load`
// must succeed before anything else is used. Setters work on the copies in memory and queue their
// writes in `pending_`; readers flush that queue first, so they see what was written under the
// same lease. The destructor writes the rest and gives the lease up.
class RedisChannelStore::Lease final : public ChannelLease {
public:
    Lease(RedisChannelStore& store, RedisPool::Lease connection, std::string id, std::string token)
        : store_(store), redis_(std::move(connection)), id_(std::move(id)), token_(std::move(token)) {}

    ~Lease() override {
        try {
            // A channel not found or dropped must not be saved: the HSET would create its hash
            // anew, and the channel would seem to exist again.
            if (loaded_ && !dropped_) save();
            // The writes, the release and the news in one round trip, in that order.
            pending_.push_back({"EVAL", kRelease, "1", lockKey(), token_});
            // After the release, so whoever the news wakes can take the channel at once.
            if (changed_) pending_.push_back({"PUBLISH", store_.key("news"), id_});
            flush();
        } catch (const std::exception& e) {
            // The lease then ends by its expiry; the changes not written are lost with this request.
            store_.log_->warning("redis-save-failed", "Redis: a channel's changes were not saved: " +
                                                          kavri_host::forLog(e.what(), 200));
            return;
        }
        // This instance's waiters are told directly, without relying on the feed. The feed may
        // bring the same id again from the PUBLISH above, so the listener must bear hearing it
        // twice.
        if (changed_ && store_.listener_) store_.listener_(id_);
    }

    // False when the channel is gone.
    bool load() {
        const std::vector<RedisReply> replies =
            redis_->pipeline({{"HGETALL", channelHash()}, {"HGETALL", sessionsHash()}});
        const auto fields = fieldsOf(replies[0]);
        // Returns with `loaded_` still false, so the destructor only releases the lease.
        if (fields.empty()) return false;
        loaded_ = true;
        record_.id = id_;
        record_.key = text(fields, "key");
        record_.name = text(fields, "name");
        record_.registered = text(fields, "registered") == "1";
        record_.apiKey = text(fields, "apiKey");
        record_.hostKey = text(fields, "hostKey");
        record_.nextGlobalOffset = number(fields, "next");
        record_.lastActivity = timeOf(number(fields, "activity"));
        logBytes_ = static_cast<size_t>(number(fields, "logBytes"));
        logLength_ = static_cast<size_t>(number(fields, "logLength"));
        inboxBytes_ = static_cast<size_t>(number(fields, "inboxBytes"));
        for (const auto& [sessionId, saved] : fieldsOf(replies[1])) {
            const json j = json::parse(saved);
            Session s;
            s.record.id = sessionId;
            s.record.agentName = j.value("agentName", "");
            s.record.agentType = j.value("agentType", "");
            s.record.descriptor = j.value("descriptor", "");
            s.record.address = j.value("address", "");
            s.record.nextLocalOffset = j.value("nextLocal", int64_t{0});
            s.record.globalCursor = j.value("global", int64_t{0});
            s.record.localCursor = j.value("local", int64_t{0});
            s.record.lastSeen = timeOf(j.value("seen", int64_t{0}));
            s.inboxLength = j.value("inboxLength", size_t{0});
            s.inboxBytes = j.value("inboxBytes", size_t{0});
            // The text as stored, for `save` to compare with. nlohmann::json writes object keys in
            // sorted order, so an unchanged record gives the same text again.
            s.saved = saved;
            byAgent_[s.record.agentName] = sessionId;
            sessions_.emplace(sessionId, std::move(s));
        }
        return true;
    }

    ChannelRecord& channel() override { return record_; }

    void registerWith(const std::string& apiKey, const std::string& hostKey) override {
        record_.apiKey = apiKey;
        record_.hostKey = hostKey;
        // Registering again only replaces the two keys. The counts move just once, from
        // unregistered to registered, because `findOrCreate` checks its limits against them and
        // `drop` takes the channel off the count its flag names.
        if (record_.registered) return;
        record_.registered = true;
        pending_.push_back({"HINCRBY", store_.key("counts"), "unregistered", "-1"});
        pending_.push_back({"HINCRBY", store_.key("counts"), "registered", "1"});
    }

    void drop() override {
        changed_ = true;
        // Queued writes go out before the deletion. Sent after it, an XADD or HSET would bring
        // back a key just deleted, and the byte counter would be raised for data that is gone.
        flush();
        std::vector<std::vector<std::string>> commands{
            {"DEL", channelHash(), sessionsHash(), logKey(), messagesHash(), holdersHash()},
            {"DEL", store_.channelKeyIndex(record_.key)},
            {"SREM", store_.key("channels"), id_},
            {"HINCRBY", store_.key("counts"), record_.registered ? "registered" : "unregistered", "-1"},
            {"DECRBY", store_.key("bytes"), std::to_string(logBytes_ + inboxBytes_)}};
        for (const auto& [sessionId, s] : sessions_) {
            commands.push_back({"DEL", inboxKey(sessionId), sessionKey(sessionId)});
        }
        redis_->pipeline(commands);
        sessions_.clear();
        byAgent_.clear();
        dropped_ = true;
    }

    SessionRecord* session(const std::string& id) override {
        // The pointer stays good while other sessions are added, as an unordered_map does not move
        // its elements on a rehash. It ends with `removeSession` for this id or with `drop`.
        const auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : &it->second.record;
    }

    SessionRecord* sessionOfAgent(const std::string& agentName) override {
        const auto it = byAgent_.find(agentName);
        return it == byAgent_.end() ? nullptr : session(it->second);
    }

    std::vector<SessionRecord*> sessions() override {
        std::vector<SessionRecord*> all;
        // Goes through `byAgent_`, a sorted map, so sessions come in order of agent name rather
        // than in hash order.
        for (const auto& [agent, id] : byAgent_) all.push_back(session(id));
        return all;
    }

    SessionRecord& addSession(SessionRecord record) override {
        // Copied before the record is moved from, as the id is still needed for the map below.
        const std::string id = record.id;
        byAgent_[record.agentName] = id;
        // Maps the session to its channel for `leaseBySession` and `sessionExists`. The record
        // itself is written by `save`: its `saved` text is still empty and so differs from any
        // record.
        pending_.push_back({"SET", sessionKey(id), id_, "EX", std::to_string(store_.config_.sessionLifetime.count())});
        Session s;
        s.record = std::move(record);
        return sessions_.emplace(id, std::move(s)).first->second.record;
    }

    void removeSession(const std::string& sessionId) override {
        const std::string id = sessionId;  // it may live in the record erased below
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        changed_ = true;
        // Emptied entry by entry before the key is deleted, because each entry counts as a holder
        // of its message. Deleting the inbox alone would leave those counts too high, and the
        // messages would stay in the channel with their bytes still counted.
        dropOldestInboxEntries(it->second.record, it->second.inboxLength);
        byAgent_.erase(it->second.record.agentName);
        sessions_.erase(it);
        pending_.push_back({"HDEL", sessionsHash(), id});
        pending_.push_back({"DEL", sessionKey(id), inboxKey(id)});
    }

    int64_t append(MessagePtr message) override {
        changed_ = true;
        const int64_t offset = record_.nextGlobalOffset++;
        // `kDropLog` finds the size by position, as the sixth item of name, value, name, value and
        // so on, so "b" must stay the third pair. The id follows from the offset, which only
        // grows, as XADD demands: offset 7 is written as "8-0".
        pending_.push_back({"XADD", logKey(), streamId(offset), "m", message->wire.dump(), "t", message->to, "b",
                            std::to_string(message->bytes)});
        pending_.push_back({"INCRBY", store_.key("bytes"), std::to_string(message->bytes)});
        logBytes_ += message->bytes;
        ++logLength_;
        return offset;
    }

    void dropOldestLogEntry() override {
        if (logLength_ == 0) return;
        // The oldest entry may itself still be queued, so it must reach Redis before the script
        // looks for it.
        flush();
        const RedisReply freed = redis_->command({"EVAL", kDropLog, "2", logKey(), store_.key("bytes")});
        // Capped at the total held, as an unsigned count would wrap to a huge value below zero.
        logBytes_ -= std::min(logBytes_, static_cast<size_t>(freed.integer()));
        --logLength_;
    }

    size_t logLength() override { return logLength_; }

    // Holds because offsets are given without gaps and entries leave only at the old end: with the
    // next offset 50 and 20 entries kept, the oldest is 30. For an empty log it is the next
    // offset.
    int64_t oldestLogOffset() override { return record_.nextGlobalOffset - static_cast<int64_t>(logLength_); }

    void readLog(int64_t offset, const std::function<bool(const StoredEntry&)>& take) override {
        flush();
        // An offset already dropped starts at the oldest entry kept, and a negative one does so
        // too.
        std::string from = streamId(std::max(offset, oldestLogOffset()));
        for (;;) {
            const RedisReply batch = redis_->command({"XRANGE", logKey(), from, "+", "COUNT", "64"});
            for (size_t i = 0; i < batch.size(); ++i) {
                const auto fields = entryFields(batch.at(i));
                const StoredEntry entry{offsetOf(batch.at(i)->element[0]),
                                        messageOf(text(fields, "m"), text(fields, "t"), false,
                                                  static_cast<size_t>(number(fields, "b")))};
                if (!take(entry)) return;
            }
            // A batch that is not full was the last one, and this also covers an empty one, so the
            // line below has an entry to take. With exactly 64 entries left, one more, empty read
            // ends the loop.
            if (batch.size() < 64) return;
            // The bracket makes the range start after this id, so the last entry of a batch is not
            // read twice.
            from = "(" + RedisReply::textOf(batch.at(batch.size() - 1)->element[0]);
        }
    }

    void deliver(SessionRecord& record, MessagePtr message) override {
        changed_ = true;
        Session& s = sessions_.at(record.id);
        // Messages are told apart by address: the same object delivered to several sessions is
        // stored once under one random key, and the later inboxes only refer to it. A 100-byte
        // message to three sessions adds 100 to the channel and server totals, 100 to each
        // session's own, and 3 to its holder count.
        auto known = messageKeys_.find(message.get());
        if (known == messageKeys_.end()) {
            const std::string key = randomHex(8);
            known = messageKeys_.emplace(message.get(), key).first;
            kept_.push_back(message);
            // The event flag goes in front as a single character, which `readInbox` splits off
            // again before parsing the rest.
            pending_.push_back({"HSET", messagesHash(), key,
                                std::string(message->event ? "1" : "0") + message->wire.dump()});
            pending_.push_back({"INCRBY", store_.key("bytes"), std::to_string(message->bytes)});
            inboxBytes_ += message->bytes;
        }
        pending_.push_back({"HINCRBY", holdersHash(), known->second, "1"});
        // `kDropInbox` reads the key and the size by position, as the second and fourth items, so
        // "k" and "b" must keep this order.
        pending_.push_back({"XADD", inboxKey(record.id), streamId(record.nextLocalOffset++), "k", known->second, "b",
                            std::to_string(message->bytes)});
        s.inboxBytes += message->bytes;
        ++s.inboxLength;
    }

    void dropOldestInboxEntries(SessionRecord& record, size_t count) override {
        Session& s = sessions_.at(record.id);
        // Asking for more than the inbox holds empties it, and asking for none sends nothing to
        // Redis.
        count = std::min(count, s.inboxLength);
        if (count == 0) return;
        flush();
        const RedisReply freed = redis_->command({"EVAL", kDropInbox, "4", inboxKey(record.id), holdersHash(),
                                                  messagesHash(), store_.key("bytes"), std::to_string(count)});
        s.inboxLength -= count;
        // The two figures differ while others hold the message: dropping a 100-byte message that a
        // second inbox still has frees 100 for this session and 0 for the channel. The drop from
        // the second inbox then frees 100 for both.
        s.inboxBytes -= std::min(s.inboxBytes, static_cast<size_t>(RedisReply::integerOf(freed.at(0))));
        inboxBytes_ -= std::min(inboxBytes_, static_cast<size_t>(RedisReply::integerOf(freed.at(1))));
    }

    size_t inboxLength(const SessionRecord& record) override { return sessions_.at(record.id).inboxLength; }
    size_t inboxBytes(const SessionRecord& record) override { return sessions_.at(record.id).inboxBytes; }

    void readInbox(const SessionRecord& record, const std::function<bool(const StoredEntry&)>& take) override {
        flush();
        std::string from = "-";
        for (;;) {
            const RedisReply batch = redis_->command({"XRANGE", inboxKey(record.id), from, "+", "COUNT", "64"});
            if (batch.size() == 0) return;
            // Inbox entries hold only keys, so each batch needs a second read. One HMGET fetches
            // all its bodies in the order of the entries, and the loop below matches them by
            // index.
            std::vector<std::string> hmget{"HMGET", messagesHash()};
            std::vector<std::map<std::string, std::string>> fields;
            for (size_t i = 0; i < batch.size(); ++i) {
                fields.push_back(entryFields(batch.at(i)));
                hmget.push_back(text(fields.back(), "k"));
            }
            const RedisReply bodies = redis_->command(hmget);
            for (size_t i = 0; i < batch.size(); ++i) {
                const std::string body = RedisReply::textOf(bodies.at(i));
                if (body.empty()) continue;  // dropped with its channel meanwhile
                const json wire = json::parse(body.substr(1));
                // The recipient is not stored beside an inbox message as it is in the log, so it
                // is taken from the message's own "to", or is empty without one.
                const StoredEntry entry{offsetOf(batch.at(i)->element[0]),
                                        messageOf(body.substr(1), wire.value("to", ""), body[0] == '1',
                                                  static_cast<size_t>(number(fields[i], "b")))};
                if (!take(entry)) return;
            }
            if (batch.size() < 64) return;
            from = "(" + RedisReply::textOf(batch.at(batch.size() - 1)->element[0]);
        }
    }

    size_t logBytes() override { return logBytes_; }
    size_t inboxBytes() override { return inboxBytes_; }

private:
    struct Session {
        SessionRecord record;
        size_t inboxLength = 0;
        size_t inboxBytes = 0;
        std::string saved;  // as loaded, so only changed records are written back
    };

    std::string channelHash() const { return store_.key("ch:" + id_); }
    std::string sessionsHash() const { return store_.key("ch:" + id_ + ":sessions"); }
    std::string logKey() const { return store_.key("ch:" + id_ + ":log"); }
    std::string messagesHash() const { return store_.key("ch:" + id_ + ":messages"); }
    std::string holdersHash() const { return store_.key("ch:" + id_ + ":holders"); }
    std::string lockKey() const { return store_.key("ch:" + id_ + ":lease"); }
    std::string inboxKey(const std::string& sessionId) const { return store_.key("inbox:" + sessionId); }
    std::string sessionKey(const std::string& sessionId) const { return store_.key("session:" + sessionId); }

    void flush() {
        if (pending_.empty()) return;
        const auto commands = std::move(pending_);
        // Cleared before sending, since a moved-from vector has no defined content. If the
        // pipeline throws, these commands are not queued any more, so the destructor does not send
        // them a second time.
        pending_.clear();
        redis_->pipeline(commands);
    }

    void save() {
        // Only queues; the destructor sends it with the release. The channel's key and name are
        // left out, so they stay as `findOrCreate` wrote them.
        pending_.push_back({"HSET", channelHash(), "registered", record_.registered ? "1" : "0", "apiKey",
                            record_.apiKey, "hostKey", record_.hostKey, "next",
                            std::to_string(record_.nextGlobalOffset), "activity", std::to_string(msOf(record_.lastActivity)),
                            "logBytes", std::to_string(logBytes_), "logLength", std::to_string(logLength_),
                            "inboxBytes", std::to_string(inboxBytes_)});
        const std::string lifetime = std::to_string(store_.config_.sessionLifetime.count());
        for (const auto& [id, s] : sessions_) {
            const std::string now = json{{"agentName", s.record.agentName},
                                         {"agentType", s.record.agentType},
                                         {"descriptor", s.record.descriptor},
                                         {"address", s.record.address},
                                         {"nextLocal", s.record.nextLocalOffset},
                                         {"global", s.record.globalCursor},
                                         {"local", s.record.localCursor},
                                         {"seen", msOf(s.record.lastSeen)},
                                         {"inboxLength", s.inboxLength},
                                         {"inboxBytes", s.inboxBytes}}
                                        .dump();
            // An unchanged session costs no write, and its key's expiry is not renewed either. A
            // newer `lastSeen` is a change, at millisecond grain, so a session that is being used
            // gets both.
            if (now == s.saved) continue;
            pending_.push_back({"HSET", sessionsHash(), id, now});
            pending_.push_back({"EXPIRE", sessionKey(id), lifetime});
        }
    }

    RedisChannelStore& store_;
    RedisPool::Lease redis_;
    const std::string id_;
    // Random for each lease, so the release script can tell this lease from a later one on the
    // same channel.
    const std::string token_;
    bool loaded_ = false;  // a channel found gone is left as it is
    bool dropped_ = false;
    bool changed_ = false;  // something a waiting pull may be waiting for
    ChannelRecord record_;
    size_t logBytes_ = 0;
    size_t logLength_ = 0;
    size_t inboxBytes_ = 0;
    std::map<std::string, std::string> byAgent_;
    std::unordered_map<std::string, Session> sessions_;
    // Messages delivered under this lease: one stored copy each, however many inboxes take it.
    std::unordered_map<const StoredMessage*, std::string> messageKeys_;
    std::vector<MessagePtr> kept_;  // so no other message takes a delivered one's address meanwhile
    std::vector<std::vector<std::string>> pending_;  // writes sent in one round trip before the next read
};

RedisChannelStore::RedisChannelStore(RedisChannelStoreConfig config)
    : config_(std::move(config)),
      log_(config_.log ? config_.log : std::make_shared<const ServerLog>()),
      pool_(config_.address) {
    // Makes a Redis that cannot be reached fail at construction rather than at the first request.
    pool_.take()->command({"PING"});
}

RedisChannelStore::~RedisChannelStore() = default;

void RedisChannelStore::watchChanges(std::function<void(const std::string&)> listener) {
    feed_.reset();  // its thread ends before the listener it calls does
    listener_ = std::move(listener);
    // An empty listener leaves the feed off. Otherwise the feed's constructor waits for its first
    // attempt, for a few seconds at most.
    if (listener_) feed_ = std::make_unique<RedisChangeFeed>(config_.address, key("news"), listener_, log_);
}

std::string RedisChannelStore::channelKeyIndex(const std::string& channelKey) const {
    // The index names channels by a digest, so the derived passwords do not show in key listings.
    return key("key:" + sha256Hex(channelKey));
}

std::string RedisChannelStore::channelIdOf(const std::string& indexKey) {
    return pool_.take()->command({"GET", indexKey}).text();
}

CreatedChannel RedisChannelStore::findOrCreate(const ChannelRecord& record, size_t maxUnregistered,
                                               size_t maxRegistered) {
    // The first four values after the count are the script's KEYS, and the rest its ARGV, where
    // the hash fields must start at the fifth. Their names are the ones `load` reads.
    std::vector<std::string> args{"EVAL",
                                  kFindOrCreate,
                                  "4",
                                  channelKeyIndex(record.key),
                                  key("counts"),
                                  key("ch:" + record.id),
                                  key("channels"),
                                  record.id,
                                  record.registered ? "1" : "0",
                                  std::to_string(maxUnregistered),
                                  std::to_string(maxRegistered),
                                  "key", record.key,
                                  "name", record.name,
                                  "registered", record.registered ? "1" : "0",
                                  "apiKey", record.apiKey,
                                  "hostKey", record.hostKey,
                                  "next", std::to_string(record.nextGlobalOffset),
                                  "activity", std::to_string(msOf(record.lastActivity))};
    const RedisReply reply = pool_.take()->command(args);
    // There are three outcomes: a new channel's id with true, the existing id with false when the
    // key is known, and an empty id with false when the limit is reached. With a limit of 100 and
    // 100 counted, a known key is still found but a new one is refused.
    return CreatedChannel{RedisReply::textOf(reply.at(0)), RedisReply::integerOf(reply.at(1)) == 1};
}

std::unique_ptr<ChannelLease> RedisChannelStore::leaseById(const std::string& id, bool wait) {
    // The lookups by key and by session pass on what they found, so an empty id means there is no
    // such channel.
    if (id.empty()) return nullptr;
    RedisPool::Lease redis = pool_.take();
    const std::string token = randomHex(16);
    const std::string lockKey = key("ch:" + id + ":lease");
    const std::string lifetime = std::to_string(config_.leaseLifetime.count());
    // Leases are held for one request's few round trips, so a short wait usually ends it.
    auto pause = std::chrono::microseconds(200);
    // A holder that died loses its lease within one lifetime, so waiting longer than that means
    // others keep taking the channel.
    const auto giveUp = SteadyClock::now() + config_.leaseLifetime;
    // NX sets the key only when it is free, and a nil reply means someone else holds it. PX sets
    // the expiry in the same command, so a crash right after cannot leave the channel leased for
    // good.
    while (redis->command({"SET", lockKey, token, "NX", "PX", lifetime}).isNil()) {
        if (!wait) return nullptr;
        if (SteadyClock::now() > giveUp) throw RedisError("channel " + id + " stayed leased");
        std::this_thread::sleep_for(pause);
        // Doubles from 200 to 400, 800, 1600 and 3200 microseconds and then stays at 5000, which
        // keeps short waits short without flooding Redis during long ones.
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    auto lease = std::make_unique<Lease>(*this, std::move(redis), id, token);
    // The channel may have been dropped while this waited. Destroying the lease here releases the
    // key it had just taken.
    if (!lease->load()) return nullptr;
    return lease;
}

std::unique_ptr<ChannelLease> RedisChannelStore::leaseByKey(const std::string& channelKey) {
    return leaseById(channelIdOf(channelKeyIndex(channelKey)), true);
}

std::unique_ptr<ChannelLease> RedisChannelStore::leaseBySession(const std::string& sessionId) {
    auto lease = leaseById(pool_.take()->command({"GET", key("session:" + sessionId)}).text(), true);
    // The session's key was read before the channel was leased, so the session may have been
    // removed in between. Only the records loaded under the lease decide.
    if (lease && lease->session(sessionId) == nullptr) return nullptr;
    return lease;
}

bool RedisChannelStore::sessionExists(const std::string& sessionId) {
    // Looks only at the session's key and takes no lease, so the answer may be out of date by the
    // time it is used.
    return pool_.take()->command({"EXISTS", key("session:" + sessionId)}).integer() > 0;
}

std::vector<std::string> RedisChannelStore::channelIds() {
    // A snapshot: a channel listed here can be gone when its turn comes, and `leaseById` then
    // returns null.
    const RedisReply members = pool_.take()->command({"SMEMBERS", key("channels")});
    std::vector<std::string> ids;
    for (size_t i = 0; i < members.size(); ++i) ids.push_back(RedisReply::textOf(members.at(i)));
    return ids;
}

MessagePtr RedisChannelStore::makeMessage(json wire, const std::string& to, bool event, size_t bytes, bool force) {
    // Counted when stored; instances pushing at once may pass the budget by what they push together.
    if (!force && heldBytes() + bytes > config_.serverBytes) return nullptr;
    return std::make_shared<const StoredMessage>(std::move(wire), to, event, bytes, nullptr);
}

size_t RedisChannelStore::heldBytes() {
    // A counter below zero would turn into an enormous size in the cast and make `makeMessage`
    // refuse everything not forced, so it is read as 0.
    return static_cast<size_t>(std::max(0LL, pool_.take()->command({"GET", key("bytes")}).integer()));
}

}  // namespace kavri_platform
