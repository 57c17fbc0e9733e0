#include "static_files.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace kavri_platform {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
}};

// The viewer runs only its own scripts and styles, talks only to this origin, and may not be
// framed (a framing page could trick taps into the remote desktop).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; font-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool withinRoot(const std::filesystem::path& root, const std::filesystem::path& file) {
    const auto relative = file.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

std::string mimeTypeFor(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    for (const auto& [known, type] : kMimeTypes) {
        if (equalsIgnoringCase(extension, known)) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root, std::string_view encoded) {
    std::string decoded;
    if (root.empty() || !percentDecode(encoded, false, decoded)) return std::nullopt;
    std::filesystem::path relative;
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment = std::string_view(decoded).substr(start, end - start);
        for (const char c : segment) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        }
        if (segment == "." || segment == "..") return std::nullopt;
        if (!segment.empty()) relative /= std::string(segment);
        start = end + 1;
    }
    if (decoded.empty() || decoded.back() == '/') relative /= "index.html";
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical(root / relative, error);
    if (error || !withinRoot(root, file) || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

StaticFolder::StaticFolder(std::string urlPrefix, const std::filesystem::path& folder)
    : urlPrefix_(std::move(urlPrefix)) {
    std::error_code error;
    root_ = std::filesystem::canonical(folder, error);
    if (error) root_.clear();
}

void StaticFolder::registerRoutes(HttpRoutes& routes) const {
    const std::string prefix = urlPrefix_;
    routes.add(HttpRoutes::Body::None, prefix.substr(0, prefix.size() - 1),
               [prefix](const HttpRequest&, HttpResponse& response) {
                   response.status = 302;
                   response.setHeader("Location", prefix);
               });
    routes.addPrefix(HttpRoutes::Body::None, prefix,
                     [this](const HttpRequest& request, HttpResponse& response) { serve(request, response); });
}

void StaticFolder::serve(const HttpRequest& request, HttpResponse& response) const {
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
    response.setHeader("Cache-Control", "no-cache");
    if (type.starts_with("text/html")) {
        response.setHeader("Content-Security-Policy", kPagePolicy);
        response.setHeader("X-Frame-Options", "DENY");
    }
}

}  // namespace kavri_platform
