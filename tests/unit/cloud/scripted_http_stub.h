/*
 * Runs a small HTTP server on a free loopback port in its own thread. Tests script answers by full
 * path, point a client at url() and then read back what arrived; a path without a script gets 200
 * and an empty object. The handler runs on the server's threads, so the scripts and the record
 * share one mutex and are handed out as copies.
 */
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host::testing {

// A loopback HTTP server that answers each path with a scripted status and body and records every
// request it gets, for checking what a client sends and how it reads odd answers.
class ScriptedHttpStub {
public:
    struct Recorded {
        std::string method;
        std::string path;
        std::string body;
        std::map<std::string, std::string> headers;
        int remotePort = 0;  // the same for requests over one kept-alive connection
        std::string target;  // the request line's target as sent, before any decoding
        // Does not throw: a body that is not JSON, such as an empty one, gives a discarded value.
        nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    };

    ScriptedHttpStub() {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            Recorded recorded{request.method, request.path, request.body, {}, request.remote_port, request.target};
            // A header sent twice keeps its last value. This map is case-sensitive, so look names
            // up as they were sent.
            for (const auto& [name, value] : request.headers) recorded.headers[name] = value;
            requests_.push_back(std::move(recorded));
            const auto it = answers_.find(request.path);
            const auto& [status, body] = it == answers_.end() ? std::pair<int, std::string>{200, "{}"} : it->second;
            response.status = status;
            response.set_content(body, "application/json");
        };
        server_.set_tcp_nodelay(true);
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Delete(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The port is bound before the thread starts, so port_ is already known. The wait that
        // follows keeps a test from stopping the server before it runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedHttpStub() {
        // Stopping first lets the listen call return; the join would otherwise wait forever.
        server_.stop();
        thread_.join();
    }
    ScriptedHttpStub(const ScriptedHttpStub&) = delete;
    ScriptedHttpStub& operator=(const ScriptedHttpStub&) = delete;

    std::string url(const std::string& base = "/svc") const { return "http://127.0.0.1:" + std::to_string(port_) + base; }

    void answer(const std::string& path, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, body};
    }
    void answerData(const std::string& path, const nlohmann::json& data) { answer(path, 200, nlohmann::json{{"data", data}}.dump()); }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& r : requests()) result.push_back(r.path);
        return result;
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<Recorded> requests_;
};

}  // namespace kavri_host::testing
