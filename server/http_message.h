#pragma once

#include "app/served_files.h"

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

struct HttpResponse {
    int status = 200;
    HttpFields headers;
    std::string body;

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
