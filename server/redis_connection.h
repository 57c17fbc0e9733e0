#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

namespace kavri_platform {

// Where Redis listens: "redis://HOST:PORT[/DB]" or "unix:///path/to/socket".
struct RedisAddress {
    std::string host;
    int port = 6379;
    std::string socketPath;
    int database = 0;
};
// Nothing when the text is not such a URL.
std::unique_ptr<RedisAddress> parseRedisUrl(const std::string& url);

struct RedisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One reply, owned; arrays keep their elements.
class RedisReply {
public:
    explicit RedisReply(redisReply* reply) : reply_(reply) {}
    bool isNil() const;
    bool isArray() const;
    long long integer() const;
    std::string text() const;  // a string or status reply; empty for nil
    size_t size() const;       // elements of an array
    // An element of an array, still owned by this reply.
    const redisReply* at(size_t i) const;
    static std::string textOf(const redisReply* element);
    static long long integerOf(const redisReply* element);

private:
    struct Free {
        void operator()(redisReply* reply) const;
    };
    std::unique_ptr<redisReply, Free> reply_;
};

// One connection; commands are given as arguments, so any bytes may pass in them.
class RedisConnection {
public:
    explicit RedisConnection(const RedisAddress& address);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Throws RedisError when the connection fails or Redis answers an error.
    RedisReply command(const std::vector<std::string>& args);
    // Sends all, then reads every answer: one round trip for many commands.
    std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);
    bool broken() const { return broken_; }

    // For a subscriber: sends without reading, and reads whatever comes next, waiting as long as it
    // takes, until interrupt() (from any thread) makes the wait fail.
    void send(const std::vector<std::string>& args);
    RedisReply next();
    void interrupt();

private:
    redisContext* context_ = nullptr;
    bool broken_ = false;
};

// Connections shared by the server's threads: each borrows one for as long as it needs it.
class RedisPool {
public:
    explicit RedisPool(RedisAddress address) : address_(std::move(address)) {}

    class Lease {
    public:
        Lease(RedisPool& pool, std::unique_ptr<RedisConnection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {}
        ~Lease() { pool_.giveBack(std::move(connection_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        RedisConnection* operator->() { return connection_.get(); }

    private:
        RedisPool& pool_;
        std::unique_ptr<RedisConnection> connection_;
    };

    Lease take();

private:
    void giveBack(std::unique_ptr<RedisConnection> connection);

    const RedisAddress address_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;
};

}  // namespace kavri_platform
