// A temporary folder for fuzzing path resolvers: a secret file at its top, the served files and the
// links in and out that a harness puts below it, all removed when the harness ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kavri_fuzz {

class FolderWithSecret {
public:
    explicit FolderWithSecret(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("kavri-fuzz-" + name + "-XXXXXX")).string();
        base = ::mkdtemp(pattern.data());
        file("secret.txt", "secret");
        secret = std::filesystem::canonical(base / "secret.txt");
    }
    ~FolderWithSecret() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    FolderWithSecret(const FolderWithSecret&) = delete;
    FolderWithSecret& operator=(const FolderWithSecret&) = delete;

    // `at` is relative to the folder; its parent folders are made as needed.
    void file(const std::filesystem::path& at, const std::string& content) const {
        std::filesystem::create_directories((base / at).parent_path());
        std::ofstream(base / at) << content;
    }
    void link(const std::filesystem::path& target, const std::filesystem::path& at) const {
        std::filesystem::create_directories((base / at).parent_path());
        std::filesystem::create_symlink(target, base / at);
    }

    std::filesystem::path base;
    std::filesystem::path secret;
};

}  // namespace kavri_fuzz
