// The page scheme's request resolution against a small ui folder with a secret beside it and links
// in and out: whatever the address, the file it names lies inside the folder and is never the secret.
#include "tray/web_view_rules.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct UiFolder {
    UiFolder() {
        std::string pattern = (fs::temp_directory_path() / "kavri-fuzz-ui-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        fs::create_directories(base / "ui/sub");
        std::ofstream(base / "secret.txt") << "secret";
        std::ofstream(base / "ui/index.html") << "<!doctype html>";
        std::ofstream(base / "ui/pages.js") << "1";
        std::ofstream(base / "ui/sub/a.css") << "a{}";
        fs::create_symlink("../secret.txt", base / "ui/out.txt");
        fs::create_symlink(base / "secret.txt", base / "ui/sub/abs.txt");
        fs::create_symlink("../index.html", base / "ui/sub/in.html");
        root = fs::canonical(base / "ui");
        secret = fs::canonical(base / "secret.txt");
    }
    ~UiFolder() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    fs::path base;
    fs::path root;
    fs::path secret;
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
