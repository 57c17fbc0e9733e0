#pragma once

#include "app/served_files.h"
#include "http_routes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri_platform {

// The resolver and the MIME table are shared with the host's own page scheme.
using kavri_host::mimeTypeFor;
using kavri_host::resolveStaticPath;

// Serves the files of a folder under a URL prefix ending in "/"; the prefix without its "/" is
// redirected to it, so the pages' relative links resolve.
class StaticFolder {
public:
    StaticFolder(std::string urlPrefix, const std::filesystem::path& folder);
    void registerRoutes(HttpRoutes& routes) const;
    void serve(const HttpRequest& request, HttpResponse& response) const;

private:
    std::string urlPrefix_;
    std::filesystem::path root_;  // canonical; empty when the folder does not exist
};

}  // namespace kavri_platform
