/*
 * Finds the route for a request's path and method, applies the checks of its kind and returns the
 * handler's response or a JSON error. Routes are tried in the order they were added and the first
 * full match wins, so a prefix added before an exact path below it takes that path's requests.
 * Adding takes no lock, so all routes must be in place before requests are dispatched on other
 * threads.
 */
#include "http_routes.h"

namespace kavri_platform {
namespace {

const char* methodOf(HttpRoutes::Body body) { return body == HttpRoutes::Body::None ? "GET" : "POST"; }

// The media type without parameters ("application/json; charset=utf-8" is JSON).
bool isJsonType(const std::string& contentType) {
    std::string_view type(contentType);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return equalsIgnoringCase(type, "application/json");
}

}  // namespace

void HttpRoutes::add(Body body, std::string path, Handler handler) {
    routes_.push_back(Route{body, std::move(path), false, std::move(handler)});
}

void HttpRoutes::addPrefix(Body body, std::string prefix, Handler handler) {
    routes_.push_back(Route{body, std::move(prefix), true, std::move(handler)});
}

std::string HttpRoutes::refusal(const Route& route, const HttpRequest& request, int& status) const {
    if (route.body == Body::None) return {};
    const std::string origin = request.header("Origin");
    const std::string ownOrigin = (https_ ? "https://" : "http://") + request.header("Host");
    // A page whose referrer policy is "no-referrer" (the sign-in page's) posts its form with the
    // origin "null"; its form carries the sign-in's own secret ticket.
    const bool sameSite = origin.empty() || origin == ownOrigin || (route.body == Body::Form && origin == "null");
    if (!sameSite) {
        status = 403;
        return "requests from other sites are refused";
    }
    if (route.body == Body::Json && !isJsonType(request.header("Content-Type"))) {
        status = 415;
        return "the body must be sent as application/json";
    }
    return {};
}

HttpResponse HttpRoutes::dispatch(const HttpRequest& request) const {
    // Remembers a path that matched under another method. The loop goes on after such a match, so
    // one path can have both a GET and a POST route, and the final error is 405 instead of 404.
    bool pathKnown = false;
    for (const Route& route : routes_) {
        const bool matches = route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
        if (!matches) continue;
        pathKnown = true;
        if (request.method != methodOf(route.body)) continue;
        int status = 0;
        const std::string refused = refusal(route, request, status);
        if (!refused.empty()) return jsonError(status, refused);
        HttpResponse response;
        route.handler(request, response);
        return response;
    }
    return pathKnown ? jsonError(405, "method not allowed") : jsonError(404, "not found");
}

}  // namespace kavri_platform
