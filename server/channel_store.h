#pragma once

#include "byte_budget.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavri_platform {

using SteadyClock = std::chrono::steady_clock;

// One message as stored: its wire form is fixed at push time (only the receiving inbox's local
// offset is added when it is pulled). While it lives, its bytes count against the budget it was
// taken from, so a message held by a log and many inboxes at once counts once.
struct StoredMessage {
    StoredMessage(nlohmann::json wireForm, std::string recipient, bool isEvent, size_t size,
                  std::shared_ptr<ByteBudget> from)
        : wire(std::move(wireForm)), to(std::move(recipient)), event(isEvent), bytes(size), budget(std::move(from)) {}
    ~StoredMessage() {
        if (budget) budget->give(bytes);
    }
    StoredMessage(const StoredMessage&) = delete;
    StoredMessage& operator=(const StoredMessage&) = delete;

    const nlohmann::json wire;
    const std::string to;  // empty: every agent
    const bool event;      // presence notice rather than an ephemeral message
    const size_t bytes;    // of the wire form's text
    const std::shared_ptr<ByteBudget> budget;
};
using MessagePtr = std::shared_ptr<const StoredMessage>;

struct StoredEntry {
    int64_t offset = 0;
    MessagePtr message;
};

struct SessionRecord {
    std::string id;
    std::string agentName;
    std::string agentType;
    std::string descriptor;
    std::string address;
    int64_t nextLocalOffset = 0;
    int64_t globalCursor = 0;
    int64_t localCursor = 0;
    SteadyClock::time_point lastSeen;
};

struct ChannelRecord {
    std::string id;
    std::string key;  // name + "\n" + derived password
    std::string name;
    bool registered = false;
    std::string apiKey;
    std::string hostKey;
    int64_t nextGlobalOffset = 0;
    SteadyClock::time_point lastActivity;
};

// One channel held exclusively while the lease lives: what it reads stays true and what it changes is
// the channel's state once the lease ends. Session pointers stay valid until that session is removed.
class ChannelLease {
public:
    virtual ~ChannelLease() = default;

    virtual ChannelRecord& channel() = 0;
    // Makes the channel registered with these keys (registered ones have a limit of their own).
    virtual void registerWith(const std::string& apiKey, const std::string& hostKey) = 0;
    // Ends the channel: its sessions, log and inboxes; the lease may only be released afterwards.
    virtual void drop() = 0;

    virtual SessionRecord* session(const std::string& id) = 0;
    virtual SessionRecord* sessionOfAgent(const std::string& agentName) = 0;
    // In the order of their agent names.
    virtual std::vector<SessionRecord*> sessions() = 0;
    virtual SessionRecord& addSession(SessionRecord session) = 0;
    // Ends the session and empties its inbox.
    virtual void removeSession(const std::string& id) = 0;

    // The log: entries at consecutive global offsets; append takes channel().nextGlobalOffset.
    virtual int64_t append(MessagePtr message) = 0;
    virtual void dropOldestLogEntry() = 0;
    virtual size_t logLength() = 0;
    virtual int64_t oldestLogOffset() = 0;
    // Visits the entries from `offset` on, in order, while `take` answers true.
    virtual void readLog(int64_t offset, const std::function<bool(const StoredEntry&)>& take) = 0;

    // A session's inbox: entries at its consecutive local offsets.
    virtual void deliver(SessionRecord& session, MessagePtr message) = 0;
    virtual void dropOldestInboxEntries(SessionRecord& session, size_t count) = 0;
    virtual size_t inboxLength(const SessionRecord& session) = 0;
    virtual size_t inboxBytes(const SessionRecord& session) = 0;
    virtual void readInbox(const SessionRecord& session, const std::function<bool(const StoredEntry&)>& take) = 0;

    // Bytes of the log, and of the inboxes with each message counted once however many hold it.
    virtual size_t logBytes() = 0;
    virtual size_t inboxBytes() = 0;
};

struct CreatedChannel {
    std::string id;  // empty: the limit of channels of that kind is reached
    bool created = false;
};

// Where the hub keeps its channels. The hub applies the channel rules; a store only keeps state, and
// leases one channel at a time to whoever asks, so the rules see each channel unchanged by others.
class ChannelStore {
public:
    virtual ~ChannelStore() = default;

    // Finds the channel of `record.key`, or makes it from `record` when fewer than the limit of its kind
    // exist (unregistered ones count against `maxUnregistered`, registered ones against `maxRegistered`).
    virtual CreatedChannel findOrCreate(const ChannelRecord& record, size_t maxUnregistered,
                                        size_t maxRegistered) = 0;
    // Null when there is no such channel. With `wait` false, also null while another holds it.
    virtual std::unique_ptr<ChannelLease> leaseById(const std::string& id, bool wait = true) = 0;
    virtual std::unique_ptr<ChannelLease> leaseByKey(const std::string& key) = 0;
    virtual std::unique_ptr<ChannelLease> leaseBySession(const std::string& sessionId) = 0;
    virtual bool sessionExists(const std::string& sessionId) = 0;
    virtual std::vector<std::string> channelIds() = 0;

    // A message whose bytes count against the store's budget; null when that budget is spent, unless
    // `force` (presence notices are always kept).
    virtual MessagePtr makeMessage(nlohmann::json wire, const std::string& to, bool event, size_t bytes,
                                   bool force) = 0;
    // Bytes of every message the store holds now.
    virtual size_t heldBytes() = 0;

    // Who learns of news: after a lease that added to a channel's log or inboxes, or ended or dropped
    // anything of it, is given back, `listener` gets the channel's id on the thread that gave it back
    // (with a shared store, also for leases of other instances, on a thread of the store's). An empty id
    // means news of any channel may have been missed. Set once, before the store is used.
    virtual void watchChanges(std::function<void(const std::string& channelId)> listener) = 0;
};

}  // namespace kavri_platform
