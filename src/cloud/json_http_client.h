#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace kavri_host {

// What one request brought back.
struct JsonHttpResponse {
    int32_t status = 0;  // HTTP status; 0 when no HTTP exchange completed
    std::string body;    // raw body
    bool ok = false;     // the transfer completed (whatever the status)

    // The body as JSON; an empty or unparsable body gives an empty object.
    nlohmann::json json() const;
};

// JSON over HTTP(S) on one reused libcurl easy handle, so that keep-alive connections are reused
// between requests. Used by one thread at a time.
class JsonHttpClient {
public:
    // Throws std::runtime_error("Failed to initialize CURL") when no handle can be created.
    explicit JsonHttpClient(std::string baseUrl);
    ~JsonHttpClient();
    JsonHttpClient(const JsonHttpClient&) = delete;
    JsonHttpClient& operator=(const JsonHttpClient&) = delete;

    // Inserts or replaces one extra request header; headers are sent in ascending order of name.
    void setHeader(const std::string& name, const std::string& value);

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
    std::map<std::string, std::string> headers_;
    void* handle_ = nullptr;  // CURL*
};

}  // namespace kavri_host
