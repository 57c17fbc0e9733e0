/*
 * Builds the HTTP server from its options and ties the routes, the channel hub, the channel and
 * account services, the static folders and the server core together. The constructor creates the
 * parts and registers their routes, and each request then goes from the server core through the
 * route table to its handler. A database that did not open leaves a null store and an error text,
 * which `bind` hands back. Callers construct, `bind`, then `run` or `start`, and end with
 * `shutdown` or `stop`.
 */
#include "platform_server.h"

#include "app/deployment.h"
#include "redis_channel_store.h"

#include <filesystem>

namespace kavri_platform {
namespace {

ChannelHubConfig hubConfig(const ServerOptions& options) {
    ChannelHubConfig config;
    config.sessionIdleTimeout = options.sessionIdleTimeout;
    config.backlogPerChannel = options.backlogPerChannel;
    config.iceServers = options.iceServers;
    config.turnSecret = options.turnSecret;
    config.turnCredentialLifetime = options.turnCredentialLifetime;
    return config;
}

// Instances sharing channels must share their idea of time too: idle sessions and channels are
// judged by times another instance wrote, so those are taken from the wall clock.
ChannelHubClocks hubClocks(const ServerOptions& options) {
    ChannelHubClocks clocks;
    if (!options.redisUrl.empty()) {
        // Puts the wall clock's time since its epoch into a steady time point, so the hub's time
        // arithmetic stays the same while two instances read comparable values. Without Redis the
        // default clocks stay.
        clocks.steady = [] {
            return SteadyClock::time_point{} + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::system_clock::now().time_since_epoch());
        };
    }
    return clocks;
}

std::unique_ptr<ChannelStore> channelStore(const ServerOptions& options, std::shared_ptr<const ServerLog> log) {
    if (options.redisUrl.empty()) return nullptr;
    RedisChannelStoreConfig config;
    config.log = std::move(log);
    // Needs a `redisUrl` that parses, since the result is dereferenced here.
    config.address = *parseRedisUrl(options.redisUrl);
    config.serverBytes = ChannelHubConfig{}.serverBytes;
    // A session's key must outlive its idle time-out: with 60 s idle it lives 120 s.
    config.sessionLifetime = 2 * options.sessionIdleTimeout;
    return std::make_unique<RedisChannelStore>(config);
}

}  // namespace

HttpServerLimits httpLimits(const ServerOptions& options) {
    HttpServerLimits limits;
    limits.maxBodyBytes = options.maxBodyBytes;
    limits.workerThreads = options.threads;
    limits.connectionsPerAddress = options.connectionsPerAddress;
    limits.requestDeadline = options.requestDeadline;
    limits.trustedProxy = options.trustedProxy;
    return limits;
}

// Members are initialised in the order the class declares them, whatever the order here: `log_`
// must come before the store that shares it, and `storeError_` before `store_`, whose opening
// writes to it.
PlatformServer::PlatformServer(const ServerOptions& options, WallClockMs wallClockMs)
    : options_(options),
      log_(std::make_shared<const ServerLog>(options.logFormat)),
      routes_(!options.certFile.empty()),
      hub_(hubConfig(options), hubClocks(options), channelStore(options, log_)),
      // A waiting session makes no request, so it must not wait into its idle time-out.
      channelService_(hub_, std::min<std::chrono::milliseconds>(ChannelService::kLongestWait,
                                                                options.sessionIdleTimeout / 2)),
      store_(AccountStore::openFor(options.postgresUrl, options.databasePath, storeError_)),
      http_(httpLimits(options), [this](const HttpRequest& request) { return routes_.dispatch(request); }) {
    channelService_.registerRoutes(routes_);
    // For a load balancer: an instance that cannot reach its channel store takes no requests.
    routes_.add(HttpRoutes::Body::None, std::string(kHealthPath), [this](const HttpRequest&, HttpResponse& response) {
        nlohmann::json answer{{"status", "ok"}};
        try {
            answer["heldBytes"] = hub_.heldBytes();
            answer["waitingPulls"] = channelService_.waitingPulls();
        } catch (const std::exception& e) {
            response.status = 503;
            // Replaces the whole answer, so a failure after the first field leaves no "ok" behind.
            answer = {{"status", "unavailable"}, {"error", e.what()}};
        }
        response.setContent(answer.dump(), "application/json");
    });
    if (store_) {
        accountService_ = std::make_unique<AccountService>(*store_, hub_, options_.account, !options_.certFile.empty(),
                                                           std::move(wallClockMs));
        accountService_->registerStoredChannels();
        accountService_->registerRoutes(routes_);
    }
    if (!options_.webRoot.empty()) {
        const std::filesystem::path root(options_.webRoot);
        // kViewerPagePath ends in "/viewer/".
        const std::string viewerPath = kavri_host::kViewerPagePath;
        // Cuts the last seven characters: a viewer path of "/a/viewer/" gives "/a/", so the shared
        // folder lands beside the viewer at "/a/shared/".
        const std::string appsPath = viewerPath.substr(0, viewerPath.size() - std::string("viewer/").size());
        folders_.push_back(std::make_unique<StaticFolder>(viewerPath, root / "viewer"));
        folders_.push_back(std::make_unique<StaticFolder>(appsPath + "shared/", root / "shared"));
        for (const auto& folder : folders_) folder->registerRoutes(routes_);
    }
}

PlatformServer::~PlatformServer() {
    stop();
    // Parked pulls hold connections of the server core, which must not outlive it.
    channelService_.stopWaiting();
}

bool PlatformServer::bind(std::string& error) {
    if (!store_) {
        error = storeError_;
        return false;
    }
    return http_.bind(options_.listenAddress, options_.port, options_.certFile, options_.keyFile, error);
}

std::string PlatformServer::baseUrl() const {
    const std::string host = options_.listenAddress.find(':') != std::string::npos ? "[" + options_.listenAddress + "]"
                                                                                   : options_.listenAddress;
    return (options_.certFile.empty() ? "http://" : "https://") + host + ":" + std::to_string(port());
}

void PlatformServer::run() { http_.run(); }

// A stop before the thread runs is kept by the server core, so there is nothing to wait for here.
void PlatformServer::start() {
    thread_ = std::thread([this] { run(); });
}

void PlatformServer::shutdown(std::chrono::milliseconds grace) {
    log_->info("stopping", "stopping: answering the requests under way");
    // Goes before the drain, or parked pulls would count as requests under way and could use up
    // the grace time.
    channelService_.stopWaiting();
    http_.drain(grace);
}

void PlatformServer::shutdownOnTermination() {
    http_.onTermination([this] { shutdown(); });
}

void PlatformServer::stop() {
    http_.stop();
    // The check lets `stop` run twice, or without `start`, as the destructor calls it in any case.
    if (thread_.joinable()) thread_.join();
}

}  // namespace kavri_platform
