/*
 * Reads, writes, moves and lists files through direct system calls, reporting failure by return
 * value. Whole-file writes go to a temporary name in the target's folder, are flushed, and only
 * then get the real name by rename or hard link, so readers see complete contents. NewFile and
 * InputFile each own one descriptor, with -1 meaning none, and hand it over when moved.
 */
#include "platform/files.h"

#include "platform/linux/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace kavri_host::platform {
namespace {

// One write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. A signal that interrupts before anything is written just repeats the call.
bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        contents.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The root is a special case: cutting "/a" at its slash would leave an empty path.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Text read so far is dropped, so a caller never takes part of a file for the whole.
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

bool replaceFile(const std::string& path, std::string_view contents, unsigned mode) {
    std::random_device random;
    // The suffix keeps writers of the same target apart. It stays in the same folder because
    // rename cannot cross file systems. Should the name exist after all, O_EXCL makes the open
    // fail.
    const std::string temporary = path + ".tmp-" + std::to_string(random());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return false;
    // The umask may have narrowed the mode; the requested one is what the caller relies on.
    const bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0;
    fd.reset();
    // Reached only with the data already synced; renaming earlier could leave an empty or partial
    // file under the real name after a crash.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable.
    UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new contents are in place by now, so a failure here does not change the result.
    if (folder) ::fsync(folder.get());
    return true;
}

bool createNewFile(const std::string& path, std::string_view contents, unsigned mode) {
    // Written aside and linked into place, so the name never shows a partial file and an existing
    // file (or a link planted under the name) is never replaced or followed.
    std::random_device random;
    const std::string temporary = path + ".new-" + std::to_string(random());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return false;
    const bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0;
    fd.reset();
    // Unlike rename, link fails when the name exists. The temporary name is removed either way;
    // after success the file lives on under its real name.
    const bool linked = ok && ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
    return linked;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace kavri_host::platform

namespace kavri_host::platform {

// Writes directly under the final name, so unlike createNewFile a partly written file is visible
// there. The umask can narrow `mode`.
std::optional<NewFile> NewFile::create(const std::string& path, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::nullopt;
    return NewFile(fd);
}

NewFile::~NewFile() { close(); }

// Clearing the source's descriptor keeps its destructor from closing the file the new object now
// owns.
NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, or its descriptor would leak; the result of that
        // close is lost.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool NewFile::write(const void* data, std::size_t size) {
    return fd_ >= 0 && writeAll(fd_, std::string_view(static_cast<const char*>(data), size));
}

// A second call does nothing and returns true, so a failure is reported only by the call that
// really closes. The destructor discards it, so callers who care must call this themselves.
bool NewFile::close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    // Cleared even after a failure: Linux has released the number by then, and closing it again
    // could hit a file opened since.
    fd_ = -1;
    return ok;
}

std::optional<InputFile> InputFile::openRegular(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a fifo's writer; it has no effect on reading
    // regular files.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info;
    // The type is checked on the open descriptor, not the path, so the file cannot be swapped
    // between check and use. The size is from this moment and does not follow later growth.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return InputFile(fd.release(), static_cast<uint64_t>(info.st_size));
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

long InputFile::readAt(uint64_t offset, void* into, std::size_t size) {
    for (;;) {
        // pread leaves the file position alone, so reads may come in any order. It can return
        // fewer bytes than asked, so callers go on from offset plus result.
        const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

MoveResult moveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::Moved;
    // errno must be examined before any further call can overwrite it.
    if (errno == EEXIST) return MoveResult::NameTaken;
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (errno != EINVAL && errno != ENOSYS) return MoveResult::Failed;
    // Both names exist for a moment between link and unlink. Folders cannot be hard-linked, so on
    // such file systems moving one ends in Failed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? MoveResult::NameTaken : MoveResult::Failed;
    ::unlink(from.c_str());
    return MoveResult::Moved;
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat looks at the link itself, so a dangling link counts as existing and its name as taken.
    return ::lstat(path.c_str(), &info) == 0;
}

std::optional<uint64_t> freeSpace(const std::string& folder) {
    struct statvfs info;
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. Widening first avoids overflow where the field is 32
    // bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::string> canonicalPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // With a null buffer realpath allocates the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
}

namespace {

PathFacts factsOf(const struct stat& info) {
    PathFacts facts;
    facts.folder = S_ISDIR(info.st_mode);
    facts.regular = S_ISREG(info.st_mode);
    // Only regular files get a size; for folders it stays empty rather than showing the
    // directory's own size.
    if (facts.regular) facts.size = static_cast<uint64_t>(info.st_size);
    facts.modified = static_cast<int64_t>(info.st_mtim.tv_sec);
    return facts;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<PathFacts> pathFacts(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return factsOf(info);
}

std::vector<FolderEntry> listFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    if (!dir) return entries;
    // Belongs to `dir` and is closed along with it, so it must not be closed separately.
    const int dirFd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry item;
        item.name = name;
        struct stat info;
        // Resolved against the open folder, so renaming the folder meanwhile does no harm. Flag 0
        // follows links: a link to a folder is listed as a folder, while a dangling one keeps its
        // name with empty facts and is not special.
        if (::fstatat(dirFd, entry->d_name, &info, 0) == 0) {
            item.facts = factsOf(info);
            item.special = !item.facts->folder && !item.facts->regular;
        }
        entries.push_back(std::move(item));
    }
    return entries;
}

}  // namespace kavri_host::platform
