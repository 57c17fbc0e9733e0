#pragma once

#include "app/served_files.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri_platform {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One request as the services see it, whatever server core read it off the wire.
struct HttpRequest {
    std::string method;  // "GET", "POST", …
    std::string path;    // as sent (still percent-encoded), without the query
    std::string query;   // after "?", as sent
    HttpFields headers;
    std::string body;
    std::string peerAddress;  // the client's IP address

    // The first header of that name (compared without case); "" when there is none.
    std::string header(std::string_view name) const;
    // The first query parameter of that name, decoded; "" when there is none.
    std::string queryValue(std::string_view name) const;
};

struct HttpResponse;
// Finishes a parked request: the work given runs on a worker and its answer is sent (it may park
// the request again). Safe from any thread, once.
using HttpResume = std::function<void(std::function<HttpResponse()> answer)>;

struct HttpResponse {
    int status = 200;
    HttpFields headers;
    std::string body;
    // Set by a handler that cannot answer yet: called with the request's resume once the handler has
    // returned, and the request then holds no worker until resumed.
    std::function<void(HttpResume)> park;

    void setHeader(std::string name, std::string value);
    void setContent(std::string content, std::string contentType);
};

// `{"error": text}` with that status.
HttpResponse jsonError(int status, const std::string& text);

using kavri_host::percentDecode;
// The fields of an application/x-www-form-urlencoded text (or a query), decoded; broken ones are left out.
HttpFields parseFormFields(std::string_view text);
// The first value of `name` in fields; "" when absent.
std::string fieldValue(const HttpFields& fields, std::string_view name);
using kavri_host::equalsIgnoringCase;

}  // namespace kavri_platform
