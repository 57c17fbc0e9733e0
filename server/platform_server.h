#pragma once

#include "account_service.h"
#include "account_store.h"
#include "channel_hub.h"
#include "channel_service.h"
#include "server_options.h"

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kavri_platform {

// kavri-platform: one HTTP(S) server carrying the platform's services. Further services register
// their routes on `http()` before `bind`.
class PlatformServer {
public:
    // `wallClockMs` is the account service's clock (session, ticket and sign-in expiry, rate limits).
    explicit PlatformServer(const ServerOptions& options, WallClockMs wallClockMs = systemWallMs);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    // Loads the TLS files (when given), checks the database and binds the port; false with a reason on
    // failure.
    bool bind(std::string& error);
    int port() const { return port_; }
    // "http://127.0.0.1:8480" or "https://…" as bound.
    std::string baseUrl() const;

    // Serves until `stop`; blocking.
    void run();
    // Serves on a thread of its own (tests, benchmarks); `stop` or the destructor ends it.
    void start();
    void stop();

    httplib::Server& http() { return *http_; }
    ChannelHub& channels() { return hub_; }
    // Null when the database could not be opened (bind then fails).
    AccountStore* accounts() { return store_.get(); }

private:
    ServerOptions options_;
    std::unique_ptr<httplib::Server> http_;
    ChannelHub hub_;
    ChannelService channelService_;
    std::string storeError_;
    std::unique_ptr<AccountStore> store_;
    std::unique_ptr<AccountService> accountService_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> servingEnded_{false};
};

}  // namespace kavri_platform
