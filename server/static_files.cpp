/*
 * Serves one folder over HTTP. The constructor resolves the folder to its canonical path,
 * registerRoutes binds the URL prefix, and serve turns a request path into a file, reads it whole
 * into memory and chooses the headers by its MIME type. The prefix route keeps a pointer to this
 * object, so the StaticFolder must outlive the routes and must not move.
 */
#include "static_files.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace kavri_platform {
namespace {

// The viewer runs only its own scripts and styles, talks only to this origin, and may not be
// framed (a framing page could trick taps into the remote desktop).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; font-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

StaticFolder::StaticFolder(std::string urlPrefix, const std::filesystem::path& folder)
    : urlPrefix_(std::move(urlPrefix)) {
    std::error_code error;
    root_ = std::filesystem::canonical(folder, error);
    // A folder that cannot be resolved does not fail the construction: with an empty root
    // resolveStaticPath finds nothing, and serve answers 404.
    if (error) root_.clear();
}

void StaticFolder::registerRoutes(HttpRoutes& routes) const {
    const std::string prefix = urlPrefix_;
    // Without its last character the prefix "/app/" is registered as "/app".
    routes.add(HttpRoutes::Body::None, prefix.substr(0, prefix.size() - 1),
               [prefix](const HttpRequest&, HttpResponse& response) {
                   response.status = 302;
                   response.setHeader("Location", prefix);
               });
    routes.addPrefix(HttpRoutes::Body::None, prefix,
                     [this](const HttpRequest& request, HttpResponse& response) { serve(request, response); });
}

void StaticFolder::serve(const HttpRequest& request, HttpResponse& response) const {
    // The prefix is cut off by length alone, so the path must be at least that long:
    // "/app/js/a.js" under "/app/" leaves "js/a.js".
    const auto file = resolveStaticPath(root_, std::string_view(request.path).substr(urlPrefix_.size()));
    std::ifstream stream;
    if (file) stream.open(*file, std::ios::binary);
    if (!file || !stream.is_open()) {
        response = jsonError(404, "not found");
        return;
    }
    std::stringstream content;
    content << stream.rdbuf();
    const std::string type = mimeTypeFor(*file);
    response.setContent(content.str(), type);
    response.setHeader("X-Content-Type-Options", "nosniff");
    // Browsers may keep a copy but must ask again before using it, so a changed file shows at the
    // next load.
    response.setHeader("Cache-Control", "no-cache");
    if (type.starts_with("text/html")) {
        response.setHeader("Content-Security-Policy", kPagePolicy);
        response.setHeader("X-Frame-Options", "DENY");
    }
}

}  // namespace kavri_platform
