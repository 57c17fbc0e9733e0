/*
 * Searches and edits HTTP fields kept as ordered lists of pairs, and parses form or query text
 * into such a list. Lookups return the first match, and an absent field looks the same as an empty
 * one. Header names are compared without case, form field names exactly.
 */
#include "http_message.h"

#include <nlohmann/json.hpp>


namespace kavri_platform {
std::string fieldValue(const HttpFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

std::string HttpRequest::queryValue(std::string_view name) const { return fieldValue(parseFormFields(query), name); }

void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (equalsIgnoringCase(key, name)) {
            // The entry keeps its place and the spelling of its name; only the value changes.
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string content, std::string contentType) {
    body = std::move(content);
    setHeader("Content-Type", std::move(contentType));
}

HttpResponse jsonError(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.setContent(nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    return response;
}

HttpFields parseFormFields(std::string_view text) {
    HttpFields fields;
    size_t start = 0;
    // The "<=" allows one last empty pair, as after "a=1&", which is skipped below; start then
    // passes the size and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        const size_t equals = pair.find('=');
        std::string name;
        std::string value;
        // Without "=", as in "flag", the whole pair is the name and the value is empty. A pair
        // whose name or value fails to decode is dropped, and the rest still counts.
        if (!pair.empty() && percentDecode(pair.substr(0, equals), true, name) &&
            percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true, value)) {
            fields.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return fields;
}

}  // namespace kavri_platform
