/*
 * Turns a Redis URL into an address, talks to Redis through hiredis, and keeps idle connections
 * for reuse. Ordinary requests go through command(), which is a pipeline() of one: the commands
 * are queued in the hiredis context, then one answer is read for each. A subscriber uses send()
 * and next() instead, where answers need not pair with commands. A failed read or write sets
 * broken_, after which sending and reading throw at once and the pool drops the connection instead
 * of keeping it.
 */
#include "redis_connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <charconv>

namespace kavri_platform {

std::unique_ptr<RedisAddress> parseRedisUrl(const std::string& url) {
    auto address = std::make_unique<RedisAddress>();
    if (url.starts_with("unix://")) {
        address->socketPath = url.substr(7);
        return address->socketPath.empty() ? nullptr : std::move(address);
    }
    if (!url.starts_with("redis://")) return nullptr;
    std::string rest = url.substr(8);
    // The database goes first, so that the search for a colon below sees host and port alone. A
    // bare trailing slash keeps database 0.
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        rest.resize(slash);
        if (!db.empty()) {
            const auto [end, error] = std::from_chars(db.data(), db.data() + db.size(), address->database);
            // The check on end refuses digits followed by other text, such as "2x", which
            // from_chars alone would accept as 2.
            if (error != std::errc() || end != db.data() + db.size() || address->database < 0) return nullptr;
        }
    }
    std::string port;
    // The brackets keep the address's own colons apart from the one before the port: "[::1]:6380"
    // has close at 4, so the port starts at 6 and the host is the three characters "::1".
    if (rest.starts_with("[")) {  // an IPv6 address
        const size_t close = rest.find(']');
        if (close == std::string::npos) return nullptr;
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return nullptr;
            port = rest.substr(close + 2);
        }
        rest = rest.substr(1, close - 1);
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        port = rest.substr(colon + 1);
        rest.resize(colon);
    }
    // Without a port, or with nothing after the colon, the default from RedisAddress stays.
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address->port);
        if (error != std::errc() || end != port.data() + port.size() || address->port <= 0 || address->port > 65535) {
            return nullptr;
        }
    }
    if (rest.empty()) return nullptr;
    address->host = rest;
    return address;
}

// Frees the nested elements too, so pointers from at() end with the reply.
void RedisReply::Free::operator()(redisReply* reply) const { freeReplyObject(reply); }

bool RedisReply::isNil() const { return reply_->type == REDIS_REPLY_NIL; }
bool RedisReply::isArray() const { return reply_->type == REDIS_REPLY_ARRAY; }
long long RedisReply::integer() const { return integerOf(reply_.get()); }
std::string RedisReply::text() const { return textOf(reply_.get()); }
size_t RedisReply::size() const { return reply_->type == REDIS_REPLY_ARRAY ? reply_->elements : 0; }
// The index is not checked: the reply must be an array and i below size().
const redisReply* RedisReply::at(size_t i) const { return reply_->element[i]; }

// Copies by length, so zero bytes inside a value survive. Types other than string, status and
// integer give an empty text.
std::string RedisReply::textOf(const redisReply* element) {
    if (element->type == REDIS_REPLY_STRING || element->type == REDIS_REPLY_STATUS) {
        return std::string(element->str, element->len);
    }
    if (element->type == REDIS_REPLY_INTEGER) return std::to_string(element->integer);
    return {};
}

// Redis often sends numbers as strings, so these are parsed too. Text that does not start with a
// number, or is out of range, gives 0.
long long RedisReply::integerOf(const redisReply* element) {
    if (element->type == REDIS_REPLY_INTEGER) return element->integer;
    if (element->type != REDIS_REPLY_STRING) return 0;
    long long value = 0;
    std::from_chars(element->str, element->str + element->len, value);
    return value;
}

RedisConnection::RedisConnection(const RedisAddress& address) {
    const timeval timeout{5, 0};
    context_ = address.socketPath.empty() ? redisConnectWithTimeout(address.host.c_str(), address.port, timeout)
                                          : redisConnectUnixWithTimeout(address.socketPath.c_str(), timeout);
    // hiredis reports a failure either by a null context or by one with err set; the second still
    // has to be freed, and its message copied first.
    if (context_ == nullptr || context_->err != 0) {
        const std::string why = context_ != nullptr ? context_->errstr : "out of memory";
        if (context_ != nullptr) redisFree(context_);
        context_ = nullptr;
        throw RedisError("cannot reach Redis: " + why);
    }
    // A request that Redis does not answer in time fails rather than holding a server thread.
    redisSetTimeout(context_, timeval{10, 0});
    // A new connection starts in database 0, so the extra round trip is made only for another one.
    if (address.database != 0) command({"SELECT", std::to_string(address.database)});
}

RedisConnection::~RedisConnection() {
    if (context_ != nullptr) redisFree(context_);
}

namespace {

// Only queues the command in the context's output buffer; the socket is written later, by
// redisGetReply or redisBufferWrite. The pointers refer to args, which outlives the call, and the
// lengths let arguments hold zero bytes.
void appendArgs(redisContext* context, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context, static_cast<int>(args.size()), argv.data(), lengths.data()) != REDIS_OK) {
        throw RedisError("Redis command not sent: " + std::string(context->errstr));
    }
}

}  // namespace

RedisReply RedisConnection::command(const std::vector<std::string>& args) {
    std::vector<RedisReply> replies = pipeline({args});
    return std::move(replies.front());
}

// Replies come back in the order of the commands. An error answer does not undo or stop the other
// commands.
std::vector<RedisReply> RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands) {
    if (broken_) throw RedisError("the Redis connection failed earlier");
    for (const auto& args : commands) appendArgs(context_, args);
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    std::string error;
    for (size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        // The first call also writes the queued commands out. After a timeout the answer could
        // still arrive and be taken for that of a later command, so the connection is given up.
        if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
            broken_ = true;
            throw RedisError("Redis did not answer: " + std::string(context_->errstr));
        }
        RedisReply reply(static_cast<redisReply*>(raw));
        const auto* element = static_cast<const redisReply*>(raw);
        // Throwing here would leave later answers unread and put the connection out of step. If
        // the second of three commands fails, all three answers are read, then the first error is
        // thrown and the connection stays usable.
        if (element->type == REDIS_REPLY_ERROR && error.empty()) error = std::string(element->str, element->len);
        replies.push_back(std::move(reply));
    }
    if (!error.empty()) throw RedisError("Redis: " + error);
    return replies;
}

void RedisConnection::send(const std::vector<std::string>& args) {
    if (broken_) throw RedisError("the Redis connection failed earlier");
    appendArgs(context_, args);
    int done = 0;
    // One write may take only part of the buffer; done becomes 1 once it is empty.
    while (done == 0) {
        if (redisBufferWrite(context_, &done) != REDIS_OK) {
            broken_ = true;
            throw RedisError("Redis command not sent: " + std::string(context_->errstr));
        }
    }
}

// Unlike command(), hands an error answer back as a reply instead of throwing it.
RedisReply RedisConnection::next() {
    if (broken_) throw RedisError("the Redis connection failed earlier");
    // Zero means no limit, replacing the ten seconds set on connecting.
    redisSetTimeout(context_, timeval{0, 0});
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
        broken_ = true;
        throw RedisError("Redis did not answer: " + std::string(context_->errstr));
    }
    return RedisReply(static_cast<redisReply*>(raw));
}

// Only the socket's state changes: the thread waiting in next() sees its end.
void RedisConnection::interrupt() { ::shutdown(context_->fd, SHUT_RDWR); }

// Prefers the connection returned last. A new one is opened outside the lock, since connecting can
// take seconds and would hold up other threads.
RedisPool::Lease RedisPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, std::make_unique<RedisConnection>(address_));
}

// Runs when a lease ends. The pointer is null for a lease that was moved from; a broken connection
// is closed here by its destructor.
void RedisPool::giveBack(std::unique_ptr<RedisConnection> connection) {
    if (!connection || connection->broken()) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

}  // namespace kavri_platform
