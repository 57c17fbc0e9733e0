#include "cloud/json_http_client.h"

#include "app/json_limits.h"
#include "cloud/request_canceller.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kavri_host {
namespace {

struct AnswerSink {
    std::string* body;
    std::size_t maxBytes;
};

// A short count ends the transfer: an answer past the limit is never held whole.
size_t appendToString(char* data, size_t size, size_t count, void* userData) {
    auto* sink = static_cast<AnswerSink*>(userData);
    const size_t bytes = size * count;
    if (bytes > sink->maxBytes - std::min(sink->maxBytes, sink->body->size())) return 0;
    sink->body->append(data, bytes);
    return bytes;
}

// One transfer on the multi handle, waiting in curl_multi_poll so that a canceller can wake it. With
// `abortOnCancel` a cancel ends it at once.
CURLcode performCancellable(CURLM* multi, CURL* easy, RequestCanceller* canceller, bool abortOnCancel) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    const RequestCanceller::Waiting waiting(canceller, multi);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (abortOnCancel && canceller != nullptr && canceller->cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return result;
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
    nlohmann::json parsed = parseOutsideJson(body);
    if (parsed.is_discarded()) return nlohmann::json::object();
    return parsed;
}

JsonHttpClient::JsonHttpClient(std::string baseUrl, std::shared_ptr<RequestCanceller> canceller)
    : baseUrl_(std::move(baseUrl)), canceller_(std::move(canceller)) {
    curl_global_init(CURL_GLOBAL_ALL);
    handle_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (handle_ == nullptr || multi_ == nullptr) {
        releaseHandle();
        curl_global_cleanup();
        throw std::runtime_error("Failed to initialize CURL");
    }
}

JsonHttpClient::~JsonHttpClient() {
    releaseHandle();
    curl_global_cleanup();
}

void JsonHttpClient::setHeader(const std::string& name, const std::string& value) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "content-type") return;  // sent by every request already; twice confuses servers
    headers_[name] = value;
}

void JsonHttpClient::releaseHandle() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        multi_ = nullptr;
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

    // A request made while the run stops is its goodbye: it gets a moment, not its full time.
    const bool windingUp = canceller_ && canceller_->cancelled();
    if (windingUp) timeoutMs = std::min(timeoutMs, RequestCanceller::kWindUpMs);
    AnswerSink sink{&response.body, maxAnswerBytes_};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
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

    const CURLcode result =
        performCancellable(static_cast<CURLM*>(multi_), curl, canceller_.get(), /*abortOnCancel=*/!windingUp);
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
