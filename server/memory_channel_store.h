#pragma once

#include "channel_store.h"

#include <mutex>
#include <unordered_map>

namespace kavri_platform {

// The embedded store: every channel in this process's memory, each with its own lock, held only by
// its lease. The table lock guards only which channels and sessions exist and is never held while
// waiting for a channel. A message is kept once, shared by the log and every inbox holding it.
class MemoryChannelStore final : public ChannelStore {
public:
    explicit MemoryChannelStore(size_t serverBytes);
    ~MemoryChannelStore() override;

    CreatedChannel findOrCreate(const ChannelRecord& record, size_t maxUnregistered, size_t maxRegistered) override;
    std::unique_ptr<ChannelLease> leaseById(const std::string& id, bool wait) override;
    std::unique_ptr<ChannelLease> leaseByKey(const std::string& key) override;
    std::unique_ptr<ChannelLease> leaseBySession(const std::string& sessionId) override;
    bool sessionExists(const std::string& sessionId) override;
    std::vector<std::string> channelIds() override;
    MessagePtr makeMessage(nlohmann::json wire, const std::string& to, bool event, size_t bytes, bool force) override;
    size_t heldBytes() override { return serverBytes_->used(); }
    void watchChanges(std::function<void(const std::string&)> listener) override { listener_ = std::move(listener); }

private:
    struct Channel;
    class Lease;
    using ChannelPtr = std::shared_ptr<Channel>;

    std::unique_ptr<ChannelLease> lease(ChannelPtr channel, bool wait);

    const std::shared_ptr<ByteBudget> serverBytes_;
    std::function<void(const std::string&)> listener_;
    std::mutex tableMutex_;  // guards the members below
    std::unordered_map<std::string, ChannelPtr> channels_;          // by id
    std::unordered_map<std::string, ChannelPtr> channelByKey_;
    std::unordered_map<std::string, ChannelPtr> channelBySession_;  // by session id
    size_t registeredChannels_ = 0;
};

}  // namespace kavri_platform
