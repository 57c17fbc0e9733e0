#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kavri_host {

// The phone's view of the PC's folders: only the home folder's tree is open to it.
class FolderBrowser {
public:
    static constexpr std::size_t kMaxEntries = 400;
    static constexpr const char* kFolderClosed = "That folder is not open to the phone.";
    static constexpr const char* kFileClosed = "That file is not open to the phone.";
    static constexpr const char* kTooBig = "Too big to send (over 256 MB).";

    // `home` is the folder the phone may look into (the user's home unless a test names another);
    // `queue` hands a file to the sender.
    FolderBrowser(std::string home, std::function<void(const std::string& path)> queue);

    // The action reply for "files-ls" and "files-get".
    nlohmann::json list(const std::string& path) const;
    nlohmann::json get(const std::string& path) const;

    // The canonical form of the path when it is the home folder or lies below it.
    std::optional<std::string> openPath(const std::string& path) const;

private:
    nlohmann::json startingList() const;

    std::string home_;
    std::function<void(const std::string&)> queue_;
};

}  // namespace kavri_host
