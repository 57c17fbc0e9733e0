#pragma once

#include "redis_connection.h"
#include "server_log.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kavri_platform {

// News of channels from every instance sharing one Redis: a subscriber on one pub/sub channel, on a
// thread and a connection of its own, hands each published channel id to the listener. When the
// connection is lost it connects again and then says "" (news may have been missed meanwhile).
class RedisChangeFeed {
public:
    using Listener = std::function<void(const std::string& channelId)>;

    // Returns once subscribed, or once the first attempt failed (it keeps trying then).
    RedisChangeFeed(RedisAddress address, std::string topic, Listener listener, std::shared_ptr<const ServerLog> log);
    ~RedisChangeFeed();
    RedisChangeFeed(const RedisChangeFeed&) = delete;
    RedisChangeFeed& operator=(const RedisChangeFeed&) = delete;

private:
    void run();
    // Subscribes and hands on news until the connection fails or the feed stops.
    void follow(bool again);
    bool pause(std::chrono::milliseconds time);

    const RedisAddress address_;
    const std::string topic_;
    const Listener listener_;
    const std::shared_ptr<const ServerLog> log_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool started_ = false;  // the first attempt is over
    std::shared_ptr<RedisConnection> connection_;
    std::thread thread_;
};

}  // namespace kavri_platform
