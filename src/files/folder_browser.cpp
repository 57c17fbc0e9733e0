/*
 * Answers two requests about the PC's files: list a folder, or pass a file on for sending. A path
 * from the phone goes through openPath() before its facts are read, and the work continues with
 * the canonical path it returns. An empty path to list() means the starting list of well-known
 * folders. Refusals are ordinary replies with ok false and a text for the user. The object changes
 * no state of its own between calls.
 */
#include "files/folder_browser.h"

#include "control/utf16.h"
#include "files/file_names.h"
#include "files/file_sender.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kavri_host {
namespace {

using nlohmann::json;

// The error member is present either way, empty on success, so the reader needs no test for it.
// Callers add their own members to a successful reply.
json reply(const char* type, const char* error = nullptr) {
    return {{"t", type}, {"ok", error == nullptr}, {"error", error == nullptr ? "" : error}};
}

// File names on Linux are plain bytes, and the JSON library by default throws when it writes out
// invalid UTF-8, so one bad name would cost the whole reply.
bool validUtf8(const std::string& text) {
    // Decoding marks each bad byte with U+FFFD: the text is valid when re-encoding gives it back.
    return toUtf8(codePoints(text)) == text;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/home/ann" gives "/home", and "/home" gives "/" where a plain cut would give an empty
    // string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string titleOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // The root has nothing after its slash, so it is shown as "/" itself.
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

}  // namespace

FolderBrowser::FolderBrowser(std::string home, std::function<void(const std::string&)> queue)
    : home_(std::move(home)), queue_(std::move(queue)) {}

std::optional<std::string> FolderBrowser::openPath(const std::string& path) const {
    const auto home = platform::canonicalPath(home_);
    const auto canonical = platform::canonicalPath(path);
    // A path with no canonical form is treated like one outside the home folder, and so is every
    // path when the home folder has none.
    if (!home || !canonical) return std::nullopt;
    // Case matters on Linux: "/home/Ann" is not "/home/ann".
    if (*canonical == *home) return canonical;
    // The closing slash keeps neighbours out: with home "/home/ann", the path "/home/anna/x" does
    // not start with "/home/ann/". A root home already ends in a slash, and a second one would
    // match nothing.
    const std::string below = *home == "/" ? *home : *home + "/";
    if (canonical->rfind(below, 0) == 0) return canonical;
    return std::nullopt;
}

json FolderBrowser::startingList() const {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kKnown = {{{"Desktop", "DESKTOP"},
                                                                                  {"Downloads", "DOWNLOAD"},
                                                                                  {"Documents", "DOCUMENTS"},
                                                                                  {"Pictures", "PICTURES"},
                                                                                  {"Videos", "VIDEOS"},
                                                                                  {"Music", "MUSIC"}}};
    json result = reply("files-ls");
    result["path"] = "";
    // Null marks the top. An ordinary list uses an empty parent instead, which leads back here
    // when it is asked for.
    result["parent"] = nullptr;
    result["title"] = "This PC";
    json entries = json::array();
    for (const auto& [name, key] : kKnown) {
        const std::string folder = platform::userFolder(key);
        // A user folder set to the home folder itself stands as "Home folder" only.
        if (folder.empty() || !validUtf8(folder) || platform::canonicalPath(folder) == platform::canonicalPath(home_))
            continue;
        // A user folder can be set to a place outside the home folder or be missing; either way it
        // is left out, so the phone is not offered an entry that list() would refuse.
        const auto open = openPath(folder);
        const auto facts = open ? platform::pathFacts(*open) : std::nullopt;
        if (facts && facts->folder) entries.push_back({{"name", name}, {"path", folder}, {"dir", true}});
    }
    entries.push_back({{"name", "Home folder"}, {"path", home_}, {"dir", true}});
    result["entries"] = std::move(entries);
    return result;
}

json FolderBrowser::list(const std::string& path) const {
    if (path.empty()) return startingList();
    const auto folder = openPath(path);
    const auto facts = folder ? platform::pathFacts(*folder) : std::nullopt;
    // Outside, missing and not a folder all get the same reply, so the phone does not learn which
    // it was.
    if (!facts || !facts->folder || !validUtf8(*folder)) return reply("files-ls", kFolderClosed);

    std::vector<platform::FolderEntry> folders;
    std::vector<platform::FolderEntry> files;
    for (auto& entry : platform::listFolder(*folder)) {
        // Hidden names, sockets, fifos and devices stay out, and so do names JSON cannot carry.
        if (entry.name.empty() || entry.name[0] == '.' || entry.special || !validUtf8(entry.name)) continue;
        (entry.facts && entry.facts->folder ? folders : files).push_back(std::move(entry));
    }
    const auto byName = [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
        return nameBefore(a.name, b.name);
    };
    // The groups are sorted apart and joined below, so folders come before files whatever their
    // names.
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);

    const std::string prefix = *folder == "/" ? "/" : *folder + "/";
    json entries = json::array();
    for (const auto* group : {&folders, &files}) {
        for (const auto& entry : *group) {
            // The limit covers both groups together, folders first: 390 folders and 50 files give
            // all the folders, 10 files and a "more" of 40. The break leaves only the inner loop;
            // the next group then stops at its first entry.
            if (entries.size() == kMaxEntries) break;
            const bool isFolder = entry.facts && entry.facts->folder;
            json item = {{"name", entry.name},
                         {"path", prefix + entry.name},
                         {"dir", isFolder},
                         {"modified", entry.facts ? entry.facts->modified : 0}};
            // The largest number stands for an unknown size, as 0 would read as an empty file.
            if (!isFolder)
                item["size"] = entry.facts && entry.facts->size ? *entry.facts->size
                                                                : std::numeric_limits<uint64_t>::max();
            entries.push_back(std::move(item));
        }
    }
    json result = reply("files-ls");
    // Counted before entries is moved into the result, after which its size could not be relied
    // on.
    result["more"] = folders.size() + files.size() - entries.size();
    result["path"] = *folder;
    result["title"] = titleOf(*folder);
    const std::string parent = parentOf(*folder);
    // The home folder's own parent is closed to the phone, so there it becomes empty.
    result["parent"] = !parent.empty() && openPath(parent) ? parent : "";
    result["entries"] = std::move(entries);
    return result;
}

json FolderBrowser::get(const std::string& path) const {
    // An empty path has a meaning only for list(); here it is refused without being resolved.
    const auto file = path.empty() ? std::nullopt : openPath(path);
    const auto facts = file ? platform::pathFacts(*file) : std::nullopt;
    if (!facts || !facts->regular || !validUtf8(*file)) return reply("files-get", kFileClosed);
    // An unknown size is refused like one over the limit. The limit is the sender's own, and
    // FileSender tests it again on the opened file, which may have grown since.
    if (!facts->size || *facts->size > FileSender::kMaxSize) return reply("files-get", kTooBig);
    json result = reply("files-get");
    result["name"] = titleOf(*file);
    // A successful reply means the file was handed over, not that it arrived; sending happens
    // later.
    if (queue_) queue_(*file);
    return result;
}

}  // namespace kavri_host
