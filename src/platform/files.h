#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri_host::platform {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// Replaces the file's contents so that a crash leaves either the old or the new contents, never a
// mix: a temporary file in the same folder is written, flushed to disk and renamed over the target.
// The file is created with the given mode. Returns false (and leaves the old file) on any failure.
bool replaceFile(const std::string& path, std::string_view contents, unsigned mode);

// Creates the file only when it does not exist yet (never through a symbolic link), with the mode.
// Returns false when it exists or cannot be made.
bool createNewFile(const std::string& path, std::string_view contents, unsigned mode);

// Removes the file (never a folder); true when it is gone afterwards, also when it was never there.
bool removeFile(const std::string& path);

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// A file this process creates and writes; closed when dropped.
class NewFile {
public:
    // Created only when nothing, not even a dangling link, has the name yet. Empty on failure.
    static std::optional<NewFile> create(const std::string& path, unsigned mode = 0600);
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // All the bytes or false.
    bool write(const void* data, std::size_t size);
    // False when the data could not be flushed out.
    bool close();

private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A regular file opened for reading once, so that what is measured is what is read.
class InputFile {
public:
    // Never through a link in the last component, never blocking on a fifo or device; empty when the
    // path is not a regular file or cannot be opened.
    static std::optional<InputFile> openRegular(const std::string& path);
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    uint64_t size() const { return size_; }
    // Up to `size` bytes from `offset`; 0 at the end, -1 on a read error.
    long readAt(uint64_t offset, void* into, std::size_t size);

private:
    InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    uint64_t size_ = 0;
};

enum class MoveResult { Moved, NameTaken, Failed };
// Gives the file its new name in the same file system, never replacing what has that name.
MoveResult moveNoReplace(const std::string& from, const std::string& to);
bool exists(const std::string& path);
// Bytes the caller may still write in the folder's file system; empty when it cannot be read.
std::optional<uint64_t> freeSpace(const std::string& folder);
// The path with every link, "." and ".." resolved; empty when it does not exist or cannot be read.
std::optional<std::string> canonicalPath(const std::string& path);

struct PathFacts {
    bool folder = false;
    bool regular = false;
    std::optional<uint64_t> size;
    int64_t modified = 0;  // seconds since 1970, 0 when unknown
};
// Follows links; empty when the path cannot be read.
std::optional<PathFacts> pathFacts(const std::string& path);

struct FolderEntry {
    std::string name;
    // Neither a folder nor a regular file (sockets, fifos, devices): the phone is never shown these.
    bool special = false;
    std::optional<PathFacts> facts;  // empty when they cannot be read
};
// The folder's entries without "." and ".."; an unreadable folder has none, and an error while reading
// ends the list with what was found so far.
std::vector<FolderEntry> listFolder(const std::string& folder);

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// Opens the file's folder in the desktop's file manager with the file selected (FileManager1 on the
// session bus), else the folder through `opener` given the folder as its one argument. Blocks for at
// most a few seconds; false when neither could be asked.
bool showInFileManager(const std::string& path, const std::string& opener = "xdg-open");

}  // namespace kavri_host::platform
