// The page scheme's request resolution against a small ui folder with a secret beside it and links
// in and out: whatever the address, the file it names lies inside the folder and is never the secret.
#include "tray/web_view_rules.h"
#include "folder_with_secret.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct UiFolder : kavri_fuzz::FolderWithSecret {
    UiFolder() : FolderWithSecret("ui") {
        file("ui/index.html", "<!doctype html>");
        file("ui/pages.js", "1");
        file("ui/sub/a.css", "a{}");
        link("../secret.txt", "ui/out.txt");
        link(base / "secret.txt", "ui/sub/abs.txt");
        link("../index.html", "ui/sub/in.html");
        root = fs::canonical(base / "ui");
    }
    fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const UiFolder ui;
    // Most inputs get the origin in front, so the path rules are what is explored.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string uri = size > 0 && data[0] == '!' ? raw.substr(1) : std::string(kavri_host::kUiOrigin) + raw;
    const auto file = kavri_host::resolveUiRequest(ui.root, uri);
    (void)kavri_host::navigationFor(uri);
    if (!file) return 0;
    const std::string resolved = file->string();
    if (!resolved.starts_with(ui.root.string() + "/") || *file == ui.secret) std::abort();
    if (!fs::is_regular_file(*file)) std::abort();
    return 0;
}
