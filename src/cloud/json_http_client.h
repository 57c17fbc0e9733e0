#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kavri_host {

// What one request brought back.
struct JsonHttpResponse {
    int32_t status = 0;  // HTTP status; 0 when no HTTP exchange completed
    std::string body;    // raw body
    bool ok = false;     // the transfer completed (whatever the status)

    // The body as JSON; an empty, unparsable or too deeply nested body gives an empty object.
    nlohmann::json json() const;
};

class RequestCanceller;

// JSON over HTTP(S) on one reused libcurl handle, so that keep-alive connections are reused between
// requests. Used by one thread at a time; a canceller may end its requests from any thread.
class JsonHttpClient {
public:
    // Bigger answers end the transfer (status 0): nothing the services send comes near it.
    static constexpr std::size_t kDefaultMaxAnswerBytes = 4u << 20;

    // Throws std::runtime_error("Failed to initialize CURL") when no handle can be created.
    explicit JsonHttpClient(std::string baseUrl, std::shared_ptr<RequestCanceller> canceller = nullptr);
    ~JsonHttpClient();
    JsonHttpClient(const JsonHttpClient&) = delete;
    JsonHttpClient& operator=(const JsonHttpClient&) = delete;

    // Inserts or replaces one extra request header; headers are sent in ascending order of name.
    // Content-Type (application/json) is always sent first, once; it is not one of these.
    void setHeader(const std::string& name, const std::string& value);
    void setMaxAnswerBytes(std::size_t bytes) { maxAnswerBytes_ = bytes; }

    // method: "GET", "POST", "PUT" or "DELETE"; body null for none. Serialising a body with invalid
    // UTF-8 throws nlohmann::json::type_error.
    JsonHttpResponse request(const std::string& method, const std::string& path, const nlohmann::json& body,
                             int32_t timeoutMs);
    JsonHttpResponse post(const std::string& path, const nlohmann::json& body, int32_t timeoutMs);

    // Frees the handle early; every later request answers status 0 without touching the network.
    void releaseHandle();

    const std::string& baseUrl() const { return baseUrl_; }

private:
    std::string baseUrl_;
    std::shared_ptr<RequestCanceller> canceller_;
    std::map<std::string, std::string> headers_;
    std::size_t maxAnswerBytes_ = kDefaultMaxAnswerBytes;
    void* handle_ = nullptr;  // CURL*
    void* multi_ = nullptr;   // CURLM*: keeps the connections and lets a canceller wake a request
};

}  // namespace kavri_host
