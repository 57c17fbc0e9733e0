#pragma once

#include "http_message.h"

#include <functional>
#include <string>
#include <vector>

namespace kavri_platform {

// How requests reach the services: by method and path, after the checks every route of a kind
// shares. A POST that names an Origin must come from this very origin (scheme and Host), so that
// another site's page cannot make a visitor's browser act here; API bodies must be declared JSON,
// which a cross-site form cannot send without asking first.
class HttpRoutes {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    enum class Body {
        Json,  // POST with an application/json body
        Form,  // POST of an HTML form of this server's own pages
        None,  // GET
    };

    explicit HttpRoutes(bool https) : https_(https) {}

    // The route of exactly this path.
    void add(Body body, std::string path, Handler handler);
    // Every path that starts with `prefix`; the handler reads the rest from the request's path.
    void addPrefix(Body body, std::string prefix, Handler handler);

    // The answer: the route's, or a JSON error (404 unknown path, 405 wrong method, 403 foreign
    // origin, 415 not JSON).
    HttpResponse dispatch(const HttpRequest& request) const;

private:
    struct Route {
        Body body;
        std::string path;
        bool prefix;
        Handler handler;
    };
    // Empty when the request may pass, otherwise why not (with `status`).
    std::string refusal(const Route& route, const HttpRequest& request, int& status) const;

    bool https_;
    std::vector<Route> routes_;
};

}  // namespace kavri_platform
