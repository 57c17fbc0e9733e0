#pragma once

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
    explicit PlatformServer(const ServerOptions& options);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    // Loads the TLS files (when given) and binds the port; false with a reason on failure.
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

private:
    ServerOptions options_;
    std::unique_ptr<httplib::Server> http_;
    ChannelHub hub_;
    ChannelService channelService_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> servingEnded_{false};
};

}  // namespace kavri_platform
