#pragma once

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

// Decodes %XX escapes (and "+" as a space when `plusIsSpace`, as forms encode). False for a broken
// escape; %00 decodes like any other byte, so callers that care must look for it.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string& decoded);
// The fields of an application/x-www-form-urlencoded text (or a query), decoded; broken ones are left out.
HttpFields parseFormFields(std::string_view text);
// The first value of `name` in fields; "" when absent.
std::string fieldValue(const HttpFields& fields, std::string_view name);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kavri_platform
