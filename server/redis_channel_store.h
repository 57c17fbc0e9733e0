#pragma once

#include "channel_store.h"
#include "redis_change_feed.h"
#include "redis_connection.h"
#include "server_log.h"

#include <chrono>

namespace kavri_platform {

struct RedisChannelStoreConfig {
    RedisAddress address;
    std::string prefix = "kavri:";  // of every key, so several deployments can share one Redis
    size_t serverBytes = 512 * 1024 * 1024;
    // Redis forgets a session this long after its last request even when no instance is left to end it.
    std::chrono::seconds sessionLifetime{120};
    // A lease whose instance died is given up after this long.
    std::chrono::milliseconds leaseLifetime{10000};
    std::shared_ptr<const ServerLog> log;  // null: text lines on standard output
};

// Channels in Redis, shared by every instance of the server: a channel is a hash, its sessions a hash
// of records, its log a stream whose entry ids are the global offsets, and each session's inbox a
// stream whose ids are its local offsets. A message sent to many inboxes is kept once with a count of
// its holders. A lease is a lock key with an expiry that only its holder may remove.
class RedisChannelStore final : public ChannelStore {
public:
    // Throws RedisError when Redis cannot be reached.
    explicit RedisChannelStore(RedisChannelStoreConfig config);
    ~RedisChannelStore() override;

    CreatedChannel findOrCreate(const ChannelRecord& record, size_t maxUnregistered, size_t maxRegistered) override;
    std::unique_ptr<ChannelLease> leaseById(const std::string& id, bool wait) override;
    std::unique_ptr<ChannelLease> leaseByKey(const std::string& key) override;
    std::unique_ptr<ChannelLease> leaseBySession(const std::string& sessionId) override;
    bool sessionExists(const std::string& sessionId) override;
    std::vector<std::string> channelIds() override;
    MessagePtr makeMessage(nlohmann::json wire, const std::string& to, bool event, size_t bytes, bool force) override;
    size_t heldBytes() override;
    // News goes out on the pub/sub channel "<prefix>news" and comes in through a feed of its own.
    void watchChanges(std::function<void(const std::string&)> listener) override;

private:
    class Lease;
    friend class Lease;

    std::string key(const std::string& suffix) const { return config_.prefix + suffix; }
    std::string channelKeyIndex(const std::string& channelKey) const;
    std::string channelIdOf(const std::string& indexKey);

    const RedisChannelStoreConfig config_;
    const std::shared_ptr<const ServerLog> log_;
    RedisPool pool_;
    std::function<void(const std::string&)> listener_;
    std::unique_ptr<RedisChangeFeed> feed_;  // last: it calls the listener until it ends
};

}  // namespace kavri_platform
