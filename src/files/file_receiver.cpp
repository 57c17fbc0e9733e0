/*
 * Takes in files sent in pieces over a message channel and puts them in one folder. A JSON start
 * opens a part file, binary messages carrying the transfer's id append to it, and a JSON end
 * checks length and digest before moving it to its final name. Transfers in progress and the list
 * of saved files share one mutex; end() takes its transfer out of the map first and does the disk
 * work unlocked. A start that carries a usable id gets a "done" answer on refusal, otherwise the
 * answer comes at the end.
 */
#include "files/file_receiver.h"

#include "app/log.h"
#include "files/file_names.h"
#include "platform/paths.h"

#include <chrono>
#include <cstdlib>

namespace kavri_host {
namespace {

using nlohmann::json;

constexpr int kMaxNumberedName = 999;

// A member of the wrong type makes the whole message void: empty then.
template <typename T>
std::optional<T> member(const json& message, const char* name, T fallback) {
    const auto found = message.find(name);
    // Absence is no error: the caller's fallback stands in, so only a member that is present with
    // the wrong type gives nullopt.
    if (found == message.end()) return fallback;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return std::nullopt;
    } else {
        // A non-negative integer passes whether the library holds it as signed or unsigned. So 5
        // is taken, while -1, 5.0 and "5" are refused before get() could convert them.
        if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<int64_t>() >= 0))
            return std::nullopt;
    }
    return found->get<T>();
}

// Trailing slashes go first because this also names the configured folder: "/data/in/" gives "in",
// not an empty name.
std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

std::string downloadsFolder() {
    // An empty variable counts as unset. A folder chosen this way is used exactly as written, with
    // no subfolder added.
    if (const char* chosen = std::getenv("KAVRI_HOST_DOWNLOADS"); chosen != nullptr && chosen[0] != '\0') return chosen;
    const std::string downloads = platform::userFolder("DOWNLOAD");
    if (!downloads.empty()) return downloads + "/Kavri Host";
    // Never a fixed name in the shared temporary folder, where another user could have planted it.
    const std::string runtime = platform::runtimeDir();
    // Empty means there is no place to save; a receiver built with an empty folder answers
    // "cannot_write" to a start.
    return runtime.empty() ? std::string() : runtime + "/Kavri Host";
}

FileReceiver::FileReceiver(std::string folder, SendJson send, Received received, Show show)
    : folder_(std::move(folder)), send_(std::move(send)), received_(std::move(received)), show_(std::move(show)) {}

// Part files of unfinished transfers are deleted with the receiver, so none outlive it.
FileReceiver::~FileReceiver() { abortAll(); }

bool FileReceiver::handleEnvelope(const json& message, bool controlAllowed) {
    // Only the presence of the key counts, not its value. From here on the message is claimed, so
    // a bad or unknown phase still returns true and the caller does not try it as another kind of
    // message.
    if (!message.is_object() || !message.contains("__mpFile")) return false;
    const auto phase = member<std::string>(message, "phase", "");
    if (!phase) return true;
    if (*phase == "start") {
        start(message, controlAllowed);
    } else if (*phase == "end") {
        if (const auto id = member<std::string>(message, "id", "")) end(*id);
    }
    return true;
}

// A null reason means success: it gives ok true with a JSON null as reason, while a string gives
// ok false with that string.
void FileReceiver::answer(const std::string& id, const char* reason) {
    send_({{"__mpFile", true}, {"phase", "done"}, {"id", id}, {"ok", reason == nullptr},
           {"reason", reason == nullptr ? json(nullptr) : json(reason)}});
}

// Closes the file before deleting it by name. The map entry, if there still is one, is left for
// the caller to erase.
void FileReceiver::discard(Transfer& transfer) {
    transfer.file.reset();
    platform::removeFile(transfer.partPath);
}

void FileReceiver::start(const json& message, bool controlAllowed) {
    const auto id = member<std::string>(message, "id", "");
    const auto size = member<uint64_t>(message, "size", 0);
    const auto name = member<std::string>(message, "name", "file");
    const auto digest = member<std::string>(message, "sha256", "");
    // Without a well-formed id there is nothing to address an answer to, so such a start is
    // dropped silently. The id also becomes part of a file name below, so it must pass this test
    // first.
    if (!id || !size || !name || !digest || !isTransferId(*id)) return;
    // These two refusals come before the map is touched: a refused start under a live id leaves
    // the earlier transfer running.
    if (!controlAllowed) return answer(*id, "view_only");
    if (*size > kMaxSize) return answer(*id, "too_large");
    {
        // A second start under a live id ends the first: its part file must not be left behind.
        std::lock_guard lock(mutex_);
        if (const auto earlier = transfers_.find(*id); earlier != transfers_.end()) {
            discard(earlier->second);
            transfers_.erase(earlier);
        }
        // send_ runs with mutex_ held on this path, so it must not call back into the receiver on
        // the same thread. The count is taken after the replaced transfer is gone, so a restart
        // under a live id is not refused for its own old entry.
        if (transfers_.size() >= kMaxInFlight) return answer(*id, "cannot_write");
    }
    if (folder_.empty()) return answer(*id, "cannot_write");
    platform::ensureDirectory(folder_);
    // Unknown free space lets the transfer go on. The sum cannot overflow, as size is at most
    // kMaxSize here; a 1000000 byte file needs 105857600 bytes free.
    if (const auto space = platform::freeSpace(folder_); space && *space < *size + kSpaceMargin)
        return answer(*id, "no_space");

    Transfer transfer;
    transfer.safeName = safeFileName(*name);
    transfer.size = *size;
    transfer.expectedDigest = *digest;
    transfer.hash = std::make_unique<Sha256>();
    // The id keeps two transfers of the same name apart: "a.txt" under id "ab12cd34" is written to
    // "a.txt.ab12cd34.part".
    transfer.partPath = folder_ + "/" + transfer.safeName + "." + *id + ".part";
    transfer.file = platform::NewFile::create(transfer.partPath);
    if (!transfer.file) return answer(*id, "cannot_write");
    logLine("file: receiving " + forLog(transfer.safeName) + " (" + std::to_string(*size) + " bytes)");
    std::lock_guard lock(mutex_);
    // The transfer is entered only once its file is open, so handleBinary() and end() can use file
    // and hash without testing them.
    transfers_[*id] = std::move(transfer);
}

void FileReceiver::handleBinary(const uint8_t* data, std::size_t size) {
    if (size < kTransferIdLength) return;
    // Each binary message is the id followed by raw file bytes. There is no offset in it, so
    // pieces must arrive in file order.
    const std::string id(reinterpret_cast<const char*>(data), kTransferIdLength);
    std::lock_guard lock(mutex_);
    const auto found = transfers_.find(id);
    // Pieces for a refused, finished or aborted transfer end up here and are ignored.
    if (found == transfers_.end()) return;
    Transfer& transfer = found->second;
    const std::size_t piece = size - kTransferIdLength;
    // received never passes size, so the subtraction cannot wrap. With size 100 and 90 received, a
    // piece of 20 is more than the 10 left and fails the transfer for good; the answer waits until
    // end().
    if (transfer.failed || piece > transfer.size - transfer.received) {
        transfer.failed = true;
        return;
    }
    if (!transfer.file->write(data + kTransferIdLength, piece)) transfer.failed = true;
    transfer.hash->update(data + kTransferIdLength, piece);
    transfer.received += piece;
}

void FileReceiver::end(const std::string& id) {
    Transfer transfer;
    {
        std::lock_guard lock(mutex_);
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) return;
        // Once the entry is out of the map, later pieces or a second end for this id find nothing,
        // and the slow work below holds up no other transfer.
        transfer = std::move(found->second);
        transfers_.erase(found);
    }
    // Data that could not reach the disk is as lost as data that never came.
    if (!transfer.file->close()) transfer.failed = true;
    const char* reason = nullptr;
    // Length is judged before the digest, so a short file is reported as "incomplete", not
    // "corrupt". The digest is compared as text and must be in lower-case hexadecimal, as
    // finishHex() writes it.
    if (transfer.failed || transfer.received != transfer.size) reason = "incomplete";
    else if (transfer.hash->finishHex() != transfer.expectedDigest) reason = "corrupt";
    if (reason != nullptr) {
        discard(transfer);
        logLine("file: " + forLog(transfer.safeName) + " arrived " + reason + "; discarded");
        return answer(id, reason);
    }
    const std::string finalPath = takeFreeName(transfer.partPath, transfer.safeName);
    if (finalPath.empty()) {
        discard(transfer);
        return answer(id, "cannot_write");
    }
    const std::string finalName = lastComponent(finalPath);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the phone hears the name, so a request to show the file straight after
        // finds it.
        saved_[finalName] = finalPath;
    }
    logLine("file: saved " + forLog(finalPath, 400));
    answer(id, nullptr);
    send_({{"t", "file-saved"}, {"id", id}, {"name", finalName}, {"folder", lastComponent(folder_)}});
    // The callback runs last and without the lock, when the file is in place and the phone has its
    // answer.
    if (received_) received_(finalPath, transfer.size);
}

std::string FileReceiver::takeFreeName(const std::string& partPath, const std::string& safeName) {
    const auto [stem, extension] = splitExtension(safeName);
    const auto attempt = [&](const std::string& name) {
        const std::string path = folder_ + "/" + name;
        return std::make_pair(platform::moveNoReplace(partPath, path), path);
    };
    // The plain name is tried first, then numbered ones: with stem "a" and extension ".txt" that
    // is "a.txt", "a (2).txt", up to "a (999).txt". A failed move ends the search at once, as
    // another name would not help; other results go on to the next number.
    for (int k = 1; k <= kMaxNumberedName; ++k) {
        const auto [result, path] = attempt(k == 1 ? safeName : stem + " (" + std::to_string(k) + ")" + extension);
        if (result == platform::MoveResult::Moved) return path;
        if (result == platform::MoveResult::Failed) return {};
    }
    // With all numbered names taken, a millisecond count makes one more name likely to be free. It
    // gets a single try.
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const auto [result, path] = attempt(stem + " (" + std::to_string(ticks) + ")" + extension);
    return result == platform::MoveResult::Moved ? path : std::string();
}

void FileReceiver::showFile(const std::string& name) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        const auto found = saved_.find(name);
        // Only names recorded by end() lead to a path, so the phone cannot have an arbitrary path
        // opened.
        if (found == saved_.end()) return;
        path = found->second;
    }
    if (show_) show_(path);
}

void FileReceiver::abortAll() {
    std::lock_guard lock(mutex_);
    // Runs under the lock, so no piece can be written to a file while it is being discarded.
    for (auto& [id, transfer] : transfers_) discard(transfer);
    transfers_.clear();
}

}  // namespace kavri_host
