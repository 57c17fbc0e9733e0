#include "cloud/json_http_client.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace kavri_host {
namespace {

size_t appendToString(char* data, size_t size, size_t count, void* userData) {
    static_cast<std::string*>(userData)->append(data, size * count);
    return size * count;
}

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// curl_slist_append returns null on failure and leaves the old list alone.
void appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::runtime_error("out of memory for request headers");
    (void)list.release();
    list.reset(grown);
}

}  // namespace

nlohmann::json JsonHttpResponse::json() const {
    if (body.empty()) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

JsonHttpClient::JsonHttpClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    curl_global_init(CURL_GLOBAL_ALL);
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        curl_global_cleanup();
        throw std::runtime_error("Failed to initialize CURL");
    }
}

JsonHttpClient::~JsonHttpClient() {
    releaseHandle();
    curl_global_cleanup();
}

void JsonHttpClient::setHeader(const std::string& name, const std::string& value) { headers_[name] = value; }

void JsonHttpClient::releaseHandle() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
}

JsonHttpResponse JsonHttpClient::post(const std::string& path, const nlohmann::json& body, int32_t timeoutMs) {
    return request("POST", path, body, timeoutMs);
}

JsonHttpResponse JsonHttpClient::request(const std::string& method, const std::string& path,
                                         const nlohmann::json& body, int32_t timeoutMs) {
    JsonHttpResponse response;
    if (handle_ == nullptr) return response;
    CURL* curl = static_cast<CURL*>(handle_);

    const std::string url = !path.empty() && path.front() == '/' ? baseUrl_ + path : baseUrl_ + "/" + path;
    // Serialise before touching the handle: invalid UTF-8 throws here, with nothing half set.
    const bool sendsBody = method == "POST" || method == "PUT";
    const std::string payload = sendsBody && !body.is_null() ? body.dump() : std::string();

    HeaderList headers;
    appendHeader(headers, "Content-Type: application/json");
    for (const auto& [name, value] : headers_) appendHeader(headers, name + ": " + value);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // The handle is reused: a method set by an earlier request must not leak into this one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    if (sendsBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        if (method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode result = curl_easy_perform(curl);
    // Nothing on the handle may point at locals once this returns.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (result != CURLE_OK) {
        response.body.clear();
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int32_t>(status);
    response.ok = true;
    return response;
}

}  // namespace kavri_host
