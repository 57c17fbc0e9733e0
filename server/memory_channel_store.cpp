/*
 * Keeps channels, their sessions and their messages in process memory. Two levels of locks guard
 * them: `tableMutex_` covers the lookup maps and the registered count, and a mutex in each channel
 * covers its contents. The lease functions find a channel under the table lock, let go of it, then
 * lock the channel and hand out a `Lease` that holds that lock until it is destroyed. A thread may
 * take the table lock while holding a channel, not the reverse, or two threads could deadlock.
 */
#include "memory_channel_store.h"

#include <deque>
#include <map>

namespace kavri_platform {

struct MemoryChannelStore::Channel {
    struct Session {
        SessionRecord record;
        std::deque<StoredEntry> inbox;
        size_t inboxBytes = 0;
    };

    std::mutex mutex;  // guards everything below
    // Set by `drop` for threads that found the channel in a table before it was erased and are
    // still waiting for its mutex.
    bool removed = false;
    ChannelRecord record;
    std::deque<StoredEntry> backlog;
    // Sum of the message sizes in `backlog`; appending and dropping entries must keep it in step.
    size_t logBytes = 0;
    std::map<std::string, std::string> sessionByAgent;
    std::unordered_map<std::string, Session> sessions;  // by id
    // How many inboxes hold each message, so a message sent to many counts once for the channel.
    std::unordered_map<const StoredMessage*, size_t> inboxHolders;
    // Counts a message once however many inboxes hold it, unlike the sessions' own `inboxBytes`. A
    // 100-byte message in three inboxes adds 100 here and 100 to each session.
    size_t inboxBytes = 0;
};

// Exclusive access to one channel for as long as the object lives. It refers to the store, so it
// must be destroyed before the store is. Pointers and references it gives out are guarded by its
// lock and should not be used after it is gone.
class MemoryChannelStore::Lease final : public ChannelLease {
public:
    Lease(MemoryChannelStore& store, ChannelPtr channel, std::unique_lock<std::mutex> lock)
        : store_(store), channel_(std::move(channel)), lock_(std::move(lock)) {}

    ~Lease() override {
        if (!changed_ || !store_.listener_) return;
        // Copied while the lock is held, because another lease may work on the record once it is
        // released.
        const std::string id = channel_->record.id;
        lock_.unlock();  // whoever the news wakes may take the channel at once
        store_.listener_(id);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    ChannelRecord& channel() override { return channel_->record; }

    void registerWith(const std::string& apiKey, const std::string& hostKey) override {
        channel_->record.apiKey = apiKey;
        channel_->record.hostKey = hostKey;
        // Registering again replaces the keys but must not count the channel twice.
        if (channel_->record.registered) return;
        channel_->record.registered = true;
        std::lock_guard table(store_.tableMutex_);
        ++store_.registeredChannels_;
    }

    // Empties the channel and takes it out of the store's tables. The object itself lives on while
    // a lease or a waiting thread still points to it.
    void drop() override {
        changed_ = true;
        Channel& c = *channel_;
        c.removed = true;
        std::vector<std::string> sessionIds;
        // The ids are collected first because the session map is cleared before the table entries
        // are erased by id.
        for (const auto& [id, session] : c.sessions) sessionIds.push_back(id);
        c.sessions.clear();
        c.sessionByAgent.clear();
        c.inboxHolders.clear();
        c.inboxBytes = 0;
        c.backlog.clear();
        c.logBytes = 0;
        std::lock_guard table(store_.tableMutex_);
        for (const auto& id : sessionIds) store_.channelBySession_.erase(id);
        if (c.record.registered) --store_.registeredChannels_;
        store_.channelByKey_.erase(c.record.key);
        store_.channels_.erase(c.record.id);
    }

    // The pointer stays good while other sessions are added, since an unordered_map does not move
    // its elements on rehash; removing this session ends it.
    SessionRecord* session(const std::string& id) override {
        const auto it = channel_->sessions.find(id);
        return it == channel_->sessions.end() ? nullptr : &it->second.record;
    }

    SessionRecord* sessionOfAgent(const std::string& agentName) override {
        const auto it = channel_->sessionByAgent.find(agentName);
        return it == channel_->sessionByAgent.end() ? nullptr : session(it->second);
    }

    std::vector<SessionRecord*> sessions() override {
        std::vector<SessionRecord*> all;
        // Walks the map ordered by agent name, so the result comes in that order.
        for (const auto& [agent, id] : channel_->sessionByAgent) all.push_back(session(id));
        return all;
    }

    SessionRecord& addSession(SessionRecord record) override {
        // Kept apart because `record` is moved into the session map at the end.
        const std::string id = record.id;
        channel_->sessionByAgent[record.agentName] = id;
        {
            std::lock_guard table(store_.tableMutex_);
            store_.channelBySession_[id] = channel_;
        }
        return channel_->sessions.emplace(id, Channel::Session{std::move(record), {}, 0}).first->second.record;
    }

    void removeSession(const std::string& sessionId) override {
        const std::string id = sessionId;  // it may live in the record erased below
        const auto it = channel_->sessions.find(id);
        if (it == channel_->sessions.end()) return;
        changed_ = true;
        channel_->sessionByAgent.erase(it->second.record.agentName);
        // Emptying the inbox entry by entry lowers the holder counts and the channel's byte total;
        // erasing the session alone would leave both too high.
        dropOldestInboxEntries(it->second.record, it->second.inbox.size());
        channel_->sessions.erase(it);
        std::lock_guard table(store_.tableMutex_);
        store_.channelBySession_.erase(id);
    }

    // Offsets are handed out without gaps, and `readLog` relies on that to turn an offset into an
    // index.
    int64_t append(MessagePtr message) override {
        changed_ = true;
        const int64_t offset = channel_->record.nextGlobalOffset++;
        // The size must be read before the message is moved away on the next line.
        channel_->logBytes += message->bytes;
        channel_->backlog.push_back(StoredEntry{offset, std::move(message)});
        return offset;
    }

    // The log must not be empty: `front` and `pop_front` are undefined on an empty deque.
    void dropOldestLogEntry() override {
        channel_->logBytes -= channel_->backlog.front().message->bytes;
        channel_->backlog.pop_front();
    }

    size_t logLength() override { return channel_->backlog.size(); }

    int64_t oldestLogOffset() override {
        // For an empty log this is the offset the next append will get.
        return channel_->backlog.empty() ? channel_->record.nextGlobalOffset : channel_->backlog.front().offset;
    }

    void readLog(int64_t offset, const std::function<bool(const StoredEntry&)>& take) override {
        const auto& backlog = channel_->backlog;
        const int64_t oldest = oldestLogOffset();
        // With offsets 5, 6 and 7 stored, asking for 6 starts at index 1, asking for 2 is raised
        // to index 0, and asking for 9 gives index 4 and reads nothing.
        for (size_t i = static_cast<size_t>(std::max(offset - oldest, int64_t{0})); i < backlog.size(); ++i) {
            if (!take(backlog[i])) return;
        }
    }

    void deliver(SessionRecord& record, MessagePtr message) override {
        changed_ = true;
        Channel::Session& s = own(record);
        // Only the first inbox to receive a message adds its size to the channel total.
        if (++channel_->inboxHolders[message.get()] == 1) channel_->inboxBytes += message->bytes;
        s.inboxBytes += message->bytes;
        s.inbox.push_back(StoredEntry{record.nextLocalOffset++, std::move(message)});
    }

    void dropOldestInboxEntries(SessionRecord& record, size_t count) override {
        // A count larger than the inbox just empties it.
        for (size_t i = 0; i < count && !own(record).inbox.empty(); ++i) dropOldestInboxEntry(own(record));
    }

    size_t inboxLength(const SessionRecord& record) override { return own(record).inbox.size(); }
    size_t inboxBytes(const SessionRecord& record) override { return own(record).inboxBytes; }

    void readInbox(const SessionRecord& record, const std::function<bool(const StoredEntry&)>& take) override {
        for (const StoredEntry& entry : own(record).inbox) {
            if (!take(entry)) return;
        }
    }

    size_t logBytes() override { return channel_->logBytes; }
    size_t inboxBytes() override { return channel_->inboxBytes; }

private:
    void dropOldestInboxEntry(Channel::Session& s) {
        // A reference into the deque, so the pop has to come last; until then the entry also keeps
        // the message alive.
        const StoredEntry& entry = s.inbox.front();
        s.inboxBytes -= entry.message->bytes;
        const auto holders = channel_->inboxHolders.find(entry.message.get());
        // The last holder gives the bytes back. The map entry must go too, since a later message
        // could be allocated at the same address and would inherit a stale count.
        if (--holders->second == 0) {
            channel_->inboxBytes -= entry.message->bytes;
            channel_->inboxHolders.erase(holders);
        }
        s.inbox.pop_front();
    }

    // Finds the session by the record's id; `at` throws if that session is not in this channel.
    Channel::Session& own(const SessionRecord& record) { return channel_->sessions.at(record.id); }

    MemoryChannelStore& store_;
    const ChannelPtr channel_;
    // Declared after `channel_` and so destroyed before it: the mutex is unlocked before the
    // channel that contains it can be freed.
    std::unique_lock<std::mutex> lock_;
    bool changed_ = false;  // something a waiting pull may be waiting for
};

MemoryChannelStore::MemoryChannelStore(size_t serverBytes) : serverBytes_(std::make_shared<ByteBudget>(serverBytes)) {}

MemoryChannelStore::~MemoryChannelStore() = default;

// Lookup and insertion share one table lock, so two callers with the same key cannot both create a
// channel. An existing key is answered before the limits are looked at; a full store gives an
// empty result.
CreatedChannel MemoryChannelStore::findOrCreate(const ChannelRecord& record, size_t maxUnregistered,
                                                size_t maxRegistered) {
    std::lock_guard table(tableMutex_);
    if (const auto it = channelByKey_.find(record.key); it != channelByKey_.end()) return {it->second->record.id, false};
    // The two kinds have separate limits: with 10 channels, 4 of them registered, 6 count against
    // `maxUnregistered`.
    const size_t unregistered = channels_.size() - registeredChannels_;
    if (record.registered ? registeredChannels_ >= maxRegistered : unregistered >= maxUnregistered) return {};
    auto channel = std::make_shared<Channel>();
    channel->record = record;
    channels_[record.id] = channel;
    channelByKey_[record.key] = channel;
    if (record.registered) ++registeredChannels_;
    return {record.id, true};
}

// Null means there is no such channel, it was dropped, or, without `wait`, another lease holds it.
std::unique_ptr<ChannelLease> MemoryChannelStore::lease(ChannelPtr channel, bool wait) {
    if (!channel) return nullptr;
    std::unique_lock lock(channel->mutex, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return nullptr;
    }
    // Checked only under the channel's lock, as the channel may have been dropped while this
    // thread waited.
    if (channel->removed) return nullptr;
    return std::make_unique<Lease>(*this, std::move(channel), std::move(lock));
}

std::unique_ptr<ChannelLease> MemoryChannelStore::leaseById(const std::string& id, bool wait) {
    ChannelPtr channel;
    {
        std::lock_guard table(tableMutex_);
        if (const auto it = channels_.find(id); it != channels_.end()) channel = it->second;
    }
    // The table lock is already released here. Waiting for a channel while holding it would
    // deadlock with a lease that needs the table, as `drop` does.
    return lease(std::move(channel), wait);
}

std::unique_ptr<ChannelLease> MemoryChannelStore::leaseByKey(const std::string& key) {
    ChannelPtr channel;
    {
        std::lock_guard table(tableMutex_);
        if (const auto it = channelByKey_.find(key); it != channelByKey_.end()) channel = it->second;
    }
    return lease(std::move(channel), true);
}

std::unique_ptr<ChannelLease> MemoryChannelStore::leaseBySession(const std::string& sessionId) {
    ChannelPtr channel;
    {
        std::lock_guard table(tableMutex_);
        if (const auto it = channelBySession_.find(sessionId); it != channelBySession_.end()) channel = it->second;
    }
    return lease(std::move(channel), true);
}

// Asks the table alone, so it does not wait for a lease on the channel.
bool MemoryChannelStore::sessionExists(const std::string& sessionId) {
    std::lock_guard table(tableMutex_);
    return channelBySession_.contains(sessionId);
}

// A snapshot: a listed channel may be gone by the time it is leased, and `leaseById` then returns
// null.
std::vector<std::string> MemoryChannelStore::channelIds() {
    std::lock_guard table(tableMutex_);
    std::vector<std::string> ids;
    ids.reserve(channels_.size());
    for (const auto& [id, channel] : channels_) ids.push_back(id);
    return ids;
}

// The bytes are charged to the server-wide budget before the message is built. A refused charge
// gives null, which callers must check unless they pass `force`.
MessagePtr MemoryChannelStore::makeMessage(nlohmann::json wire, const std::string& to, bool event, size_t bytes,
                                           bool force) {
    if (force) {
        serverBytes_->force(bytes);
    } else if (!serverBytes_->take(bytes)) {
        return nullptr;
    }
    return std::make_shared<const StoredMessage>(std::move(wire), to, event, bytes, serverBytes_);
}

}  // namespace kavri_platform
