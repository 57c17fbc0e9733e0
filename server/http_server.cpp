/*
 * Accepts plain or TLS connections, reads each request whole within the limits, runs the handler
 * on a worker pool and writes the answer. Sockets are served by the loop in run; a Connection
 * lives as long as some pending callback holds its shared pointer. A request passes through
 * waitForRequest, readHeader, readBody and dispatch on the loop, answer on a worker, and write on
 * the loop again. bind must succeed before run, as it opens the acceptor and queues the first
 * accept. drain stops accepting, then ends the loop once nothing is unanswered or the grace is
 * over.
 */
#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>

namespace kavri_platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Covers the whole lingering, not each read: lingerAndClose sets it once and drain does not renew
// it.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kFirstReadBytes = 1024;
constexpr std::chrono::milliseconds kDrainCheck{20};

std::string peerText(const tcp::socket& socket) {
    boost::system::error_code error;
    auto address = socket.remote_endpoint(error).address();
    // The peer may be gone already; admit turns an empty address away.
    if (error) return {};
    // An IPv4 client on an IPv6 socket shows up in mapped form; unmapped, it counts and compares
    // like any other IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

}  // namespace

class HttpServer::Impl {
public:
    // A thread count below 1 is raised to 1, since handlers run nowhere but on this pool.
    Impl(HttpServerLimits limits, HttpHandler handler)
        : limits_(limits), handler_(std::move(handler)), workers_(static_cast<size_t>(std::max(1, limits.workerThreads))) {}

    // The loop ends first, then join waits for the handlers still running while the members they
    // use exist. Answers they post to the stopped loop are not sent.
    ~Impl() {
        io_.stop();
        workers_.join();
    }

    bool bind(const std::string& address, int port, const std::string& certFile, const std::string& keyFile,
              std::string& error);
    void run() { io_.run(); }
    void stop() { io_.stop(); }
    int port() const { return port_; }
    bool tls() const { return tls_.has_value(); }

    void drain(std::chrono::milliseconds grace);
    void onTermination(std::function<void()> handler);

    const HttpServerLimits& limits() const { return limits_; }
    asio::thread_pool& workers() { return workers_; }
    HttpResponse handle(const std::function<HttpResponse()>& answer) const;
    HttpResponse handle(const HttpRequest& request) const {
        return handle([&] { return handler_(request); });
    }
    void release(const std::string& address);
    // Requests read and not yet answered (parked ones included).
    std::atomic<size_t>& unanswered() { return unanswered_; }
    bool draining() const { return draining_; }

private:
    template <class Stream>
    friend class Connection;

    void accept();
    void admit(tcp::socket socket);
    void stopWhenAnswered(SteadyTime deadline);

    const HttpServerLimits limits_;
    const HttpHandler handler_;
    std::mutex mutex_;  // guards the two counts below (connections may end on a worker thread)
    std::map<std::string, size_t> perAddress_;
    size_t open_ = 0;
    // Connections borrow the TLS context and the counts above, so those outlive the network loop.
    std::optional<asio::ssl::context> tls_;
    // Connections use no lock or strand of their own, so one thread should run this loop.
    // Destroying it destroys the pending callbacks and, with them, the connections, whose slots
    // then call release.
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    int port_ = -1;
    std::atomic<size_t> unanswered_{0};
    std::atomic<bool> draining_{false};
    asio::steady_timer drainTimer_{io_};
    asio::signal_set signals_{io_};
    asio::thread_pool workers_;
};

namespace {

// Gives the connection's place back to its address when the connection ends.
class ConnectionSlot {
public:
    ConnectionSlot(HttpServer::Impl& server, std::string address) : server_(server), address_(std::move(address)) {}
    // admit has counted the place before the connection exists, so the slot only gives it back,
    // however the connection ends, a failed handshake included.
    ~ConnectionSlot() { server_.release(address_); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    const std::string& address() const { return address_; }

private:
    HttpServer::Impl& server_;
    std::string address_;
};

}  // namespace

// One client connection: waits (cheaply) for a request, reads it whole under its deadline, hands it
// to a worker and writes the answer; then waits for the next one while the client keeps it alive.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... StreamArgs>
    Connection(HttpServer::Impl& server, std::string address, StreamArgs&&... args)
        : server_(server), slot_(server, std::move(address)), stream_(std::forward<StreamArgs>(args)...) {}

    // Not part of the constructor, because shared_from_this needs a shared pointer that already
    // owns the object.
    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            waitForRequest();
        } else {
            // A client that never completes the handshake is dropped at this deadline: the
            // callback then starts nothing, and the last pointer to the connection goes with it.
            lowest().expires_after(server_.limits().requestDeadline);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const boost::system::error_code& error) {
                                        if (!error) self->waitForRequest();
                                    });
        }
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Between requests a connection costs a socket and a small buffer; the request deadline starts
    // with the first byte.
    void waitForRequest() {
        // The previous read may have taken in the start of the next request; waiting for the
        // socket could then stall on bytes that are already here.
        if (buffer_.size() > 0) return readHeader();
        // A large request's buffer is not kept for the idle time after it.
        buffer_.shrink_to_fit();
        lowest().expires_after(server_.limits().idleTimeout);
        stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                                [self = this->shared_from_this()](const boost::system::error_code& error, size_t n) {
                                    if (error) return;
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        const HttpServerLimits& limits = server_.limits();
        // A Beast parser reads a single message, so every request gets a new one, with its limits
        // set before the first read.
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
        parser_->body_limit(limits.maxBodyBytes);
        // Set once for header and body together; readBody does not renew it, so sending slowly
        // gains no time.
        lowest().expires_after(limits.requestDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                                    self->onHeader(error);
                                });
    }

    void onHeader(const boost::system::error_code& error) {
        if (error == http::error::header_limit) return refuse(431, "the request headers are too large");
        // A Content-Length above the limit already shows here, before any "100 Continue" invites
        // the client to send the body.
        if (error == http::error::body_limit) return refuse(413, "the request body is too large");
        if (error) return refuseUnlessGone(error);
        const auto& request = parser_->get();
        // Counts every field line, repeated names included.
        if (static_cast<size_t>(std::distance(request.begin(), request.end())) > server_.limits().maxHeaderFields) {
            return refuse(431, "the request has too many headers");
        }
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            // Clients that ask first (libcurl does for larger bodies) would otherwise wait a second.
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            // The callback holds the interim response, which has to exist until the write is done.
            return http::async_write(stream_, *interim,
                                     [self = this->shared_from_this(), interim](const boost::system::error_code& e,
                                                                                size_t) {
                                         if (!e) self->readBody();
                                     });
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                             // A chunked body announces no length, so its excess shows only while
                             // it is being read.
                             if (error == http::error::body_limit) return self->refuse(413, "the request body is too large");
                             if (error) return self->refuseUnlessGone(error);
                             self->dispatch();
                         });
    }

    void dispatch() {
        auto message = parser_->release();
        parser_.reset();
        // Kept in the connection because the message ends with this method, while write needs the
        // answer later.
        keepAlive_ = message.keep_alive();
        HttpRequest request;
        request.method = std::string(message.method_string());
        const std::string_view target = message.target();
        // "/a?x=1" gives the path "/a" and the query "x=1"; without "?" the whole target is the
        // path.
        const size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.peerAddress = clientAddress(slot_.address(), request);
        // Handling or parking may take longer than any socket deadline, so none applies until
        // write sets its own.
        lowest().expires_never();
        // Counted before the hand-over, so a drain cannot find zero while a request is on its way
        // to a worker. counted_ ties this to the one decrement in write.
        ++server_.unanswered();
        counted_ = true;
        asio::post(server_.workers(), [self = this->shared_from_this(), request = std::move(request)]() mutable {
            self->answer(self->server_.handle(request));
        });
    }

    // Only the proxy's own word counts: anyone else could name any address in the header.
    std::string clientAddress(const std::string& peer, const HttpRequest& request) const {
        const std::string& proxy = server_.limits().trustedProxy;
        if (proxy.empty() || peer != proxy) return peer;
        std::string forwarded = request.header("X-Forwarded-For");
        // Proxies append the address they see, so the last entry is taken: "a, b" leaves " b",
        // trimmed below to "b".
        if (const size_t comma = forwarded.rfind(','); comma != std::string::npos) forwarded.erase(0, comma + 1);
        const size_t first = forwarded.find_first_not_of(" \t");
        // A missing or blank header falls back to the peer, here the proxy itself.
        if (first == std::string::npos) return peer;
        return forwarded.substr(first, forwarded.find_last_not_of(" \t") - first + 1);
    }

    // On a worker: sends the answer, or lets the handler hold the request until it resumes it.
    void answer(HttpResponse response) {
        if (response.park) {
            // Moved out first, so the function outlives its call independently of the response.
            // The resume it receives holds the connection, which therefore stays open while the
            // request is parked.
            const auto park = std::move(response.park);
            park([self = this->shared_from_this()](std::function<HttpResponse()> make) {
                asio::post(self->server_.workers(), [self, make = std::move(make)] {
                    self->answer(self->server_.handle(make));
                });
            });
            return;
        }
        auto& connection = *this;
        // The stream may not be used from several threads at once, so the answer goes back to the
        // stream's own executor for writing.
        asio::post(connection.stream_.get_executor(),
                   [self = this->shared_from_this(), response = std::move(response)]() mutable {
                       self->write(std::move(response), self->keepAlive_);
                   });
    }

    void write(HttpResponse response, bool keepAlive) {
        // Shared with the write's callback, because async_write needs the message alive until it
        // completes.
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        for (auto& [name, value] : response.headers) message->set(name, value);
        message->body() = std::move(response.body);
        // A server on its way out answers what it read and takes nothing more on that connection.
        message->keep_alive(keepAlive && !server_.draining());
        // Has to follow the body, since it sets the Content-Length from the body's size.
        message->prepare_payload();
        lowest().expires_after(server_.limits().writeDeadline);
        http::async_write(stream_, *message,
                          [self = this->shared_from_this(), message](const boost::system::error_code& error, size_t) {
                              // Counted down even when the write failed, or a drain would wait out
                              // its whole grace for a client that left. Refusals were not counted,
                              // so the flag is false for them.
                              if (self->counted_) {
                                  self->counted_ = false;
                                  --self->server_.unanswered();
                              }
                              if (error) return;
                              // Asks the message, not the parameter, because draining may have
                              // turned keep-alive off.
                              if (message->keep_alive()) return self->waitForRequest();
                              self->lingerAndClose();
                          });
    }

    void refuseUnlessGone(const boost::system::error_code& error) {
        // A client that left or stalled past its deadline gets no answer; only a garbled request does.
        if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
            error == asio::error::connection_reset || error == asio::error::operation_aborted ||
            error == asio::ssl::error::stream_truncated) {
            return;
        }
        refuse(400, "bad request");
    }

    // Does not keep the connection alive: part of the refused request may be unread, and the next
    // one could not be told apart from it.
    void refuse(int status, const char* text) { write(jsonError(status, text), false); }

    // Closing with unread request bytes would reset the connection and lose the refusal on its way;
    // the rest is read and dropped for a moment first.
    void lingerAndClose() {
        boost::system::error_code ignored;
        // Closes just the sending half, so the client sees the end of the answer while its
        // remaining bytes can still be read.
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().expires_after(kLingerTime);
        drain();
    }

    void drain() {
        // Reads below TLS, which is enough for bytes that are thrown away. It repeats until the
        // client closes or the linger time ends; then no callback holds the connection and the
        // socket closes.
        lowest().async_read_some(asio::buffer(scratch_),
                                 [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                                     if (!error) self->drain();
                                 });
    }

    HttpServer::Impl& server_;
    // Declared before the stream and so destroyed after it: the socket is closed before its place
    // is given back.
    ConnectionSlot slot_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool counted_ = false;  // a request of this connection is in unanswered()
    std::array<char, 512> scratch_{};
};

bool HttpServer::Impl::bind(const std::string& address, int port, const std::string& certFile,
                            const std::string& keyFile, std::string& error) {
    boost::system::error_code code;
    // Without a certificate tls_ stays empty, and admit makes plain connections by that.
    if (!certFile.empty()) {
        tls_.emplace(asio::ssl::context::tls_server);
        // What these options leave is TLS 1.2 and later.
        tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
        tls_->use_certificate_chain_file(certFile, code);
        if (!code) tls_->use_private_key_file(keyFile, asio::ssl::context::pem, code);
        if (code) {
            error = "cannot load the TLS certificate " + certFile + " or key " + keyFile;
            return false;
        }
    }
    // From here on each step runs only while code is clear, so one check at the end covers them
    // all; an address that does not parse opens nothing.
    const auto ip = asio::ip::make_address(address, code);
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (!code) acceptor_.open(endpoint.protocol(), code);
    // Only a restart over connections in TIME_WAIT may reuse the port; another server on it fails.
    if (!code) acceptor_.set_option(asio::socket_base::reuse_address(true), code);
    if (!code) acceptor_.bind(endpoint, code);
    if (!code) acceptor_.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        error = "cannot listen on " + address + " port " + std::to_string(port);
        return false;
    }
    // Asked of the socket, because port 0 lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
    // This only queues the first accept; connections are admitted once run is called.
    accept();
    return true;
}

void HttpServer::Impl::accept() {
    acceptor_.async_accept(io_, [this](const boost::system::error_code& error, tcp::socket socket) {
        if (!error) admit(std::move(socket));
        // Accepts again after an error too, so one failed connection does not end the listening.
        // When drain closes the acceptor, the pending accept fails, finds it closed and the chain
        // stops.
        if (acceptor_.is_open()) accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket) {
    std::string address = peerText(socket);
    {
        std::lock_guard lock(mutex_);
        // Adds a zero entry for a new address; a refusal takes it out again, so the map keeps just
        // addresses with open connections. With a limit of 2, the third connection finds 2 and is
        // refused.
        size_t& count = perAddress_[address];
        if (address.empty() || open_ >= limits_.maxConnections || count >= limits_.connectionsPerAddress) {
            if (count == 0) perAddress_.erase(address);
            return;  // the socket closes here
        }
        ++count;
        ++open_;
    }
    boost::system::error_code ignored;
    // Sends small answers at once instead of letting Nagle's algorithm hold them back.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
        std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(address),
                                                                           std::move(socket), *tls_)
            ->start();
    } else {
        std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(address), std::move(socket))->start();
    }
}

void HttpServer::Impl::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    --open_;
    const auto it = perAddress_.find(address);
    // The entry goes with its last connection, so the map does not grow with every address ever
    // seen.
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

// Both the first handling and each resumed round come through here, so a std::exception becomes a
// 500 without its text and does not leave the worker's task.
HttpResponse HttpServer::Impl::handle(const std::function<HttpResponse()>& answer) const {
    try {
        return answer();
    } catch (const std::exception&) {
        return jsonError(500, "internal error");
    }
}

void HttpServer::Impl::drain(std::chrono::milliseconds grace) {
    // Posted because the acceptor and the timer belong to the loop. The deadline is taken at the
    // call, so time spent in the queue counts against the grace.
    asio::post(io_, [this, deadline = std::chrono::steady_clock::now() + grace] {
        // A second drain changes nothing; the first deadline stands.
        if (draining_.exchange(true)) return;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        stopWhenAnswered(deadline);
    });
}

// Requests end on worker threads and in writes, so their count is looked at now and then rather
// than announced: a drain lasts a moment once.
void HttpServer::Impl::stopWhenAnswered(SteadyTime deadline) {
    // Idle kept-alive connections do not count and end with the loop. With checks every 20 ms, the
    // stop can come about that much after the last answer or the deadline.
    if (unanswered_ == 0 || std::chrono::steady_clock::now() >= deadline) return io_.stop();
    drainTimer_.expires_after(kDrainCheck);
    drainTimer_.async_wait([this, deadline](const boost::system::error_code& error) {
        if (!error) stopWhenAnswered(deadline);
    });
}

void HttpServer::Impl::onTermination(std::function<void()> handler) {
    boost::system::error_code ignored;
    signals_.add(SIGTERM, ignored);
    signals_.add(SIGINT, ignored);
    // The handler runs on the loop's thread, so the loop must be running for it, and a slow
    // handler holds up all sockets. The wait is not renewed: a second signal does not call it
    // again.
    signals_.async_wait([handler = std::move(handler)](const boost::system::error_code& error, int) {
        if (!error) handler();
    });
}

HttpServer::HttpServer(HttpServerLimits limits, HttpHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}

// Defined here, where Impl is complete, because the unique_ptr has to delete it.
HttpServer::~HttpServer() = default;

bool HttpServer::bind(const std::string& address, int port, const std::string& certFile, const std::string& keyFile,
                      std::string& error) {
    return impl_->bind(address, port, certFile, keyFile, error);
}

int HttpServer::port() const { return impl_->port(); }
bool HttpServer::tls() const { return impl_->tls(); }
void HttpServer::run() { impl_->run(); }
void HttpServer::stop() { impl_->stop(); }
void HttpServer::drain(std::chrono::milliseconds grace) { impl_->drain(grace); }
void HttpServer::onTermination(std::function<void()> handler) { impl_->onTermination(std::move(handler)); }

}  // namespace kavri_platform
