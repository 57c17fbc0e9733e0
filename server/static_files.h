#pragma once

#include "http_routes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri_platform {

// The MIME type a served file gets, by its extension from a fixed table (so no system file and no
// request detail can change it); "application/octet-stream" for everything else.
std::string mimeTypeFor(const std::filesystem::path& file);

// The regular file below `root` (a canonical folder) that a percent-encoded path relative to it
// names, or nothing. Refused: broken escapes, NUL and other control bytes, backslashes, "." and ".."
// segments, and names whose real location (symbolic links followed) lies outside `root`. An empty
// path or one ending in "/" names the folder's index.html.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root, std::string_view encoded);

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
