#include "platform_server.h"

#include "app/deployment.h"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>

namespace kavri_platform {
namespace {

ChannelHubConfig hubConfig(const ServerOptions& options) {
    ChannelHubConfig config;
    config.sessionIdleTimeout = options.sessionIdleTimeout;
    config.backlogPerChannel = options.backlogPerChannel;
    config.iceServers = options.iceServers;
    return config;
}

std::unique_ptr<httplib::Server> makeServer(const ServerOptions& options) {
    if (options.certFile.empty()) return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
}

const char* statusText(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "the request body is too large";
        case 414: return "the request line is too long";
        default: return "the request failed";
    }
}

}  // namespace

PlatformServer::PlatformServer(const ServerOptions& options, WallClockMs wallClockMs)
    : options_(options),
      http_(makeServer(options)),
      hub_(hubConfig(options)),
      channelService_(hub_),
      store_(AccountStore::open(options.databasePath.empty() ? ":memory:" : options.databasePath, storeError_)) {
    httplib::Server& http = *http_;
    const int threads = options_.threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    http.set_payload_max_length(options_.maxBodyBytes);
    http.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second server silently share a port
    // that is in use; only a restart over connections in TIME_WAIT should be allowed.
    http.set_socket_options([](socket_t socket) {
        const int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    http.set_keep_alive_max_count(100000);
    // An idle keep-alive connection holds a thread; agents that stop asking give it back soon.
    http.set_keep_alive_timeout(10);
    // Answers the library makes itself (unknown path, oversized body) get a JSON error too.
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            writeReply(HubReply::fail(response.status, statusText(response.status)), response);
        }
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        writeReply(HubReply::fail(500, "internal error"), response);
    });
    channelService_.registerRoutes(http);
    if (store_) {
        accountService_ = std::make_unique<AccountService>(*store_, hub_, options_.account, !options_.certFile.empty(),
                                                           std::move(wallClockMs));
        accountService_->registerStoredChannels();
        accountService_->registerRoutes(http);
    }
    if (!options_.webRoot.empty()) {
        const std::filesystem::path root(options_.webRoot);
        // Without the final "/" the page's relative links would resolve one folder too high.
        const std::string viewerPath = kavri_host::kViewerPagePath;
        http.set_pre_routing_handler([viewerPath](const httplib::Request& request, httplib::Response& response) {
            if (request.path + "/" != viewerPath) return httplib::Server::HandlerResponse::Unhandled;
            response.set_redirect(viewerPath);
            return httplib::Server::HandlerResponse::Handled;
        });
        http.set_mount_point("/messaging-platform/apps/kavri-host/viewer", (root / "viewer").string());
        http.set_mount_point("/messaging-platform/apps/kavri-host/shared", (root / "shared").string());
        http.set_file_extension_and_mimetype_mapping("js", "text/javascript");
        http.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
    }
}

PlatformServer::~PlatformServer() { stop(); }

bool PlatformServer::bind(std::string& error) {
    if (!store_) {
        error = storeError_;
        return false;
    }
    if (!http_->is_valid()) {
        error = "cannot load the TLS certificate " + options_.certFile + " or key " + options_.keyFile;
        return false;
    }
    if (options_.port == 0) {
        port_ = http_->bind_to_any_port(options_.listenAddress);
    } else {
        port_ = http_->bind_to_port(options_.listenAddress, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        error = "cannot listen on " + options_.listenAddress + " port " + std::to_string(options_.port);
        return false;
    }
    return true;
}

std::string PlatformServer::baseUrl() const {
    const std::string host = options_.listenAddress.find(':') != std::string::npos ? "[" + options_.listenAddress + "]"
                                                                                   : options_.listenAddress;
    return (options_.certFile.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

void PlatformServer::run() { http_->listen_after_bind(); }

void PlatformServer::start() {
    thread_ = std::thread([this] {
        run();
        servingEnded_ = true;
    });
    // stop() only reaches a server that already listens.
    while (!http_->is_running() && !servingEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PlatformServer::stop() {
    http_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kavri_platform
