#pragma once

#include "files/sha256.h"
#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavri_host {

// Files the phone sends: each arrives in a part file beside its final place, is hashed as it
// streams, and takes a free name only once its size and digest are right.
class FileReceiver {
public:
    using SendJson = std::function<bool(const nlohmann::json&)>;
    using Received = std::function<void(const std::string& path, uint64_t size)>;
    using Show = std::function<void(const std::string& path)>;

    static constexpr uint64_t kMaxSize = 1073741824;
    static constexpr uint64_t kSpaceMargin = 104857600;
    static constexpr std::size_t kMaxInFlight = 16;

    // `folder` is where files land; `show` opens a saved file in the file manager.
    FileReceiver(std::string folder, SendJson send, Received received, Show show);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // False for a message without "__mpFile"; true for every envelope, acted on or not.
    bool handleEnvelope(const nlohmann::json& message, bool controlAllowed);
    void handleBinary(const uint8_t* data, std::size_t size);
    // A file saved during this run, by the name the phone was told.
    void showFile(const std::string& name);
    // The viewer's channel closed: every unfinished file goes, unanswered.
    void abortAll();

    const std::string& folder() const { return folder_; }

private:
    struct Transfer {
        std::string safeName;
        uint64_t size = 0;
        uint64_t received = 0;
        std::string expectedDigest;
        std::string partPath;
        std::optional<platform::NewFile> file;
        std::unique_ptr<Sha256> hash;
        bool failed = false;
    };

    void start(const nlohmann::json& message, bool controlAllowed);
    void end(const std::string& id);
    void answer(const std::string& id, const char* reason);
    // Moves the finished part file to the first free name; the final path, or empty.
    std::string takeFreeName(const std::string& partPath, const std::string& safeName);
    static void discard(Transfer& transfer);

    const std::string folder_;
    SendJson send_;
    Received received_;
    Show show_;
    std::mutex mutex_;
    std::map<std::string, Transfer> transfers_;
    std::map<std::string, std::string> saved_;
};

// Where the phone's files land: KAVRI_HOST_DOWNLOADS, else the user's download folder + "Kavri Host",
// else a private folder of this user's.
std::string downloadsFolder();

}  // namespace kavri_host
