/*
 * Maps encoded URL paths to files below a root folder, and file names to MIME types.
 * resolveStaticPath decodes the path, refuses unwanted segments, joins the rest to the root and
 * checks where the result really lies. A failure at any step gives the same empty result, without
 * a reason.
 */
#include "app/served_files.h"

#include <array>
#include <cctype>
#include <utility>

namespace kavri_host {
namespace {

// The count is part of the type: a new entry needs a higher number, or the table does not compile.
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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares path elements without touching the disk, so both paths must be canonical already. For
// root "/srv/www" the file "/srv/www2/a" gives "../www2/a" and is refused, where a plain text
// prefix would match.
bool withinRoot(const std::filesystem::path& root, const std::filesystem::path& file) {
    const auto relative = file.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

bool percentDecode(std::string_view text, bool plusIsSpace, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the percent sign: "%41" gives "A", while "%4" fails the
            // whole text. On failure `decoded` holds the part done so far.
            if (i + 2 >= text.size()) return false;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char can have for bytes
        // from 0x80 up.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string mimeTypeFor(const std::filesystem::path& file) {
    // Only the last extension counts: "a.min.js" is looked up as ".js".
    const std::string extension = file.extension().string();
    for (const auto& [known, type] : kMimeTypes) {
        if (equalsIgnoringCase(extension, known)) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root, std::string_view encoded) {
    std::string decoded;
    // Decoding comes once and before the split, so "%2e%2e" is seen as ".." and "%2F" as a
    // separator. A "+" stays a plus sign, as this is a path and not a form value.
    if (root.empty() || !percentDecode(encoded, false, decoded)) return std::nullopt;
    std::filesystem::path relative;
    size_t start = 0;
    // `<=` allows one empty segment at the end, for empty text or a trailing slash; `start` then
    // passes the size and ends the loop.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment = std::string_view(decoded).substr(start, end - start);
        for (const char c : segment) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        }
        if (segment == "." || segment == "..") return std::nullopt;
        // Dropping empty segments turns "a//b" into "a/b" and keeps "/etc/x" relative. An absolute
        // path would replace the root in the join below.
        if (!segment.empty()) relative /= std::string(segment);
        start = end + 1;
    }
    // "" and "docs/" lead to their index.html; "docs" names the folder itself and fails the
    // regular-file test.
    if (decoded.empty() || decoded.back() == '/') relative /= "index.html";
    std::error_code error;
    // canonical() fails for a missing file and follows symbolic links, so the root check sees the
    // real target and a link leading outside is refused.
    const std::filesystem::path file = std::filesystem::canonical(root / relative, error);
    if (error || !withinRoot(root, file) || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

}  // namespace kavri_host
