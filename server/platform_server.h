#pragma once

#include "account_service.h"
#include "account_store.h"
#include "channel_hub.h"
#include "channel_service.h"
#include "http_routes.h"
#include "http_server.h"
#include "server_options.h"
#include "static_files.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavri_platform {

// kavri-platform: one HTTP(S) server carrying the platform's services. Further services register
// their routes on `routes()` before `bind`.
class PlatformServer {
public:
    static constexpr const char* kHealthPath = "/messaging-platform/health";

    // `wallClockMs` is the account service's clock (session, ticket and sign-in expiry, rate limits).
    // Throws RedisError when the options name a Redis that cannot be reached.
    explicit PlatformServer(const ServerOptions& options, WallClockMs wallClockMs = systemWallMs);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    // Loads the TLS files (when given), checks the database and binds the port; false with a reason on
    // failure.
    bool bind(std::string& error);
    int port() const { return http_.port(); }
    // "http://127.0.0.1:8480" or "https://…" as bound.
    std::string baseUrl() const;

    // Serves until `stop`; blocking.
    void run();
    // Serves on a thread of its own (tests, benchmarks); `stop` or the destructor ends it.
    void start();
    void stop();
    // From any thread: takes no more connections, answers waiting pulls at once with what they have,
    // finishes the requests under way and then has `run` return (after `grace` at the latest).
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // SIGTERM and SIGINT shut the server down as `shutdown` does.
    void shutdownOnTermination();

    const ServerLog& log() const { return *log_; }
    ChannelService& channelService() { return channelService_; }

    HttpRoutes& routes() { return routes_; }
    ChannelHub& channels() { return hub_; }
    // Null when the database could not be opened (bind then fails).
    AccountStore* accounts() { return store_.get(); }

private:
    ServerOptions options_;
    std::shared_ptr<const ServerLog> log_;
    HttpRoutes routes_;
    ChannelHub hub_;
    ChannelService channelService_;
    std::string storeError_;
    std::unique_ptr<AccountStore> store_;
    std::unique_ptr<AccountService> accountService_;
    std::vector<std::unique_ptr<StaticFolder>> folders_;
    HttpServer http_;  // last: its workers call into everything above
    std::thread thread_;
};

// The limits of the server core as the command line sets them.
HttpServerLimits httpLimits(const ServerOptions& options);

}  // namespace kavri_platform
