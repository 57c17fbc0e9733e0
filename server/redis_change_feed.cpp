/*
 * Runs one thread that subscribes to a Redis topic, passes each published channel id to the
 * listener, and reconnects after a pause when the connection fails. `run` loops over `follow` and
 * `pause`; the mutex guards the flags and the connection the destructor interrupts.
 */
#include "redis_change_feed.h"

#include "app/log.h"

#include <hiredis/hiredis.h>

namespace kavri_platform {
namespace {

constexpr std::chrono::milliseconds kFirstRetry{100};
// The pause doubles up to this limit: 100, 200, 400, 800, 1600, then 2000 ms.
constexpr std::chrono::milliseconds kLastRetry{2000};
constexpr std::chrono::seconds kStartWait{5};

}  // namespace

RedisChangeFeed::RedisChangeFeed(RedisAddress address, std::string topic, Listener listener,
                                 std::shared_ptr<const ServerLog> log)
    : address_(std::move(address)), topic_(std::move(topic)), listener_(std::move(listener)), log_(std::move(log)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kStartWait, [this] { return started_; });
}

RedisChangeFeed::~RedisChangeFeed() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Ends the blocking read in `follow`, which would otherwise hold up the join.
        if (connection_) connection_->interrupt();
    }
    changed_.notify_all();
    thread_.join();
}

void RedisChangeFeed::run() {
    auto retry = kFirstRetry;
    bool again = false;
    for (;;) {
        follow(again);
        {
            std::lock_guard lock(mutex_);
            // Set after a failed attempt too, so the constructor stops waiting.
            started_ = true;
        }
        changed_.notify_all();
        if (!pause(retry)) return;
        retry = std::min(retry * 2, kLastRetry);
        again = true;
    }
}

void RedisChangeFeed::follow(bool again) {
    std::shared_ptr<RedisConnection> connection;
    try {
        connection = std::make_shared<RedisConnection>(address_);
        connection->send({"SUBSCRIBE", topic_});
        (void)connection->next();  // the confirmation
    } catch (const RedisError& e) {
        if (!again) log_->warning("redis-feed-lost", "Redis: no news of other instances yet: " + kavri_host::forLog(e.what()));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that publishes `connection_`: the destructor either finds a
        // connection to interrupt or this returns.
        if (stopping_) return;
        connection_ = connection;
        started_ = true;
    }
    changed_.notify_all();
    if (again) {
        log_->info("redis-feed-back", "Redis: news of other instances follows again");
        // Sent only after subscribing, so no news falls between this catch-up and the messages
        // that follow.
        listener_("");
    }
    try {
        for (;;) {
            const RedisReply reply = connection->next();
            // ["message", topic, channel id]
            if (reply.size() == 3 && RedisReply::textOf(reply.at(0)) == "message") {
                listener_(RedisReply::textOf(reply.at(2)));
            }
        }
    } catch (const RedisError& e) {
        std::lock_guard lock(mutex_);
        connection_.reset();
        if (!stopping_) {
            log_->warning("redis-feed-lost", "Redis: news of other instances lost: " + kavri_host::forLog(e.what()));
        }
    }
}

bool RedisChangeFeed::pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    // True when the time ran out and another attempt is due, false when the feed is stopping.
    return !changed_.wait_for(lock, time, [this] { return stopping_; });
}

}  // namespace kavri_platform
