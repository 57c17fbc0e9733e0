// The static file resolver against a small web root with a secret beside it and links in and out:
// whatever the requested path, the file it resolves to lies inside the root and is never the secret.
#include "static_files.h"
#include "folder_with_secret.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct WebRoot : kavri_fuzz::FolderWithSecret {
    WebRoot() : FolderWithSecret("web") {
        file("web/viewer/index.html", "<!doctype html>");
        file("web/viewer/app.js", "export {};");
        file("web/viewer/sub/a.css", "a{}");
        link("../../secret.txt", "web/viewer/out.txt");
        link("app.js", "web/viewer/in.js");
        root = fs::canonical(base / "web/viewer");
    }
    fs::path root;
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
