#pragma once

#include "http_message.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kavri_platform {

// What one connection may cost the server. Idle keep-alive connections are cheap (a socket and a
// small buffer on the network thread); a request must arrive whole within `requestDeadline` of its
// first byte, however slowly it drips.
struct HttpServerLimits {
    size_t maxBodyBytes = 1024 * 1024;
    size_t maxHeaderBytes = 16 * 1024;  // request line and headers together
    size_t maxHeaderFields = 100;
    std::chrono::milliseconds requestDeadline{10000};
    std::chrono::milliseconds idleTimeout{60000};  // between requests on a keep-alive connection
    std::chrono::milliseconds writeDeadline{30000};
    size_t connectionsPerAddress = 64;
    size_t maxConnections = 4096;
    int workerThreads = 8;  // handlers run here, never on the network thread
    // A reverse proxy in front (its address): requests from it name their client in X-Forwarded-For,
    // its last entry, and that is the address the services see.
    std::string trustedProxy;
};

// Runs on a worker thread; may block (password hashing, the database).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// An HTTP/1.1 (optionally TLS) server: one network thread reads and writes every connection, a pool
// of workers runs the handler.
class HttpServer {
public:
    HttpServer(HttpServerLimits limits, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Loads the TLS files (when both are given) and binds; false with a reason on failure. Port 0
    // picks a free one.
    bool bind(const std::string& address, int port, const std::string& certFile, const std::string& keyFile,
              std::string& error);
    int port() const;
    bool tls() const;

    // Serves until `stop`; blocking.
    void run();
    // From any thread; `run` returns soon after.
    void stop();
    // From any thread: stops taking connections, answers requests already read (closing their
    // connections after), and has `run` return once none is left or `grace` has passed.
    void drain(std::chrono::milliseconds grace);
    // Runs `handler` on the network thread when the process is asked to end (SIGTERM, SIGINT).
    void onTermination(std::function<void()> handler);

    class Impl;  // the network loop and its connections, in the .cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavri_platform
