// The static file resolver against a small web root with a secret beside it and links in and out:
// whatever the requested path, the file it resolves to lies inside the root and is never the secret.
#include "static_files.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct WebRoot {
    WebRoot() {
        std::string pattern = (fs::temp_directory_path() / "kavri-fuzz-web-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        fs::create_directories(base / "web/viewer/sub");
        std::ofstream(base / "secret.txt") << "secret";
        std::ofstream(base / "web/viewer/index.html") << "<!doctype html>";
        std::ofstream(base / "web/viewer/app.js") << "export {};";
        std::ofstream(base / "web/viewer/sub/a.css") << "a{}";
        fs::create_symlink("../../secret.txt", base / "web/viewer/out.txt");
        fs::create_symlink("app.js", base / "web/viewer/in.js");
        root = fs::canonical(base / "web/viewer");
        secret = fs::canonical(base / "secret.txt");
    }
    ~WebRoot() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    fs::path base;
    fs::path root;
    fs::path secret;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const WebRoot web;
    const std::string path(reinterpret_cast<const char*>(data), size);
    const auto file = kavri_platform::resolveStaticPath(web.root, path);
    if (!file) return 0;
    const std::string resolved = file->string();
    if (!resolved.starts_with(web.root.string() + "/") || *file == web.secret) std::abort();
    if (resolved.find('\0') != std::string::npos) std::abort();
    (void)kavri_platform::mimeTypeFor(*file);
    return 0;
}
