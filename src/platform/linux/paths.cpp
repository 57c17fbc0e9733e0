/*
 * Works out the folders the host uses and the names it runs under. Environment variables win when
 * they hold an absolute path; otherwise folders are built on the home folder or, for the runtime
 * folder, on a temporary one. A string lookup that finds nothing returns an empty string, which
 * has to be checked before a path is joined to it.
 */
#include "platform/paths.h"

#include "platform/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kavri_host::platform {
namespace {

std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Relative values are invalid for the XDG variables and would depend on the working folder.
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry also gives 0, but with a null result, so both are checked. pw_dir
    // points into buffer; the return copies it before buffer is gone.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

namespace {

std::string underHome(const char* variable, const char* fallback) {
    std::string folder = absoluteEnv(variable);
    if (!folder.empty()) return folder;
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + fallback;
}

}  // namespace

std::string configHome() { return underHome("XDG_CONFIG_HOME", "/.config"); }

std::string dataHome() { return underHome("XDG_DATA_HOME", "/.local/share"); }

std::string runtimeDir() {
    std::string dir = absoluteEnv("XDG_RUNTIME_DIR");
    if (!dir.empty()) return dir;
    std::string tmp = absoluteEnv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    dir = tmp + "/KavriHost-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    // The shared temporary folder lets anyone make names in it: use the folder only when it is
    // really ours and closed to others.
    struct stat info;
    // lstat looks at the name itself, so a symbolic link fails the folder test even when it leads
    // to a folder. The check covers new and existing folders alike, which is why mkdir's result is
    // not looked at. Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
        return {};
    return dir;
}

void ensureDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    // The search starts at 1 to skip the root's slash: /a/b/c makes /a, then /a/b, and the last
    // mkdir makes the whole path. Folders that exist already just make mkdir fail, which is
    // ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), mode);
    ::mkdir(path.c_str(), mode);
}

std::string hostName() {
    // One byte more than gethostname may fill, so a name cut short still ends in a zero.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string text(name);
    // "pc.lan" gives "pc"; a name without a dot is kept whole.
    return text.substr(0, text.find('.'));
}

std::string machineId() {
    auto text = readFile("/etc/machine-id");
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
        text->pop_back();
    return *text;
}

unsigned userId() { return ::getuid(); }

std::string executablePath() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without saying so, so a completely filled buffer counts as a
    // failure.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string userFolder(const std::string& key) {
    static const std::pair<const char*, const char*> kDefaults[] = {
        {"DESKTOP", "Desktop"}, {"DOWNLOAD", "Downloads"}, {"DOCUMENTS", "Documents"},
        {"PICTURES", "Pictures"}, {"VIDEOS", "Videos"},     {"MUSIC", "Music"}};
    const std::string home = homeFolder();
    if (home.empty()) return {};
    // Lines of the form XDG_<KEY>_DIR="$HOME/Folder" or with an absolute path.
    const std::string prefix = "XDG_" + key + "_DIR=\"";
    // With a home folder known, configHome() cannot be empty here.
    if (const auto text = readFile(configHome() + "/user-dirs.dirs")) {
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            // The prefix itself ends in a quote, so the extra character makes sure the closing
            // quote is a different one.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // With home /home/me, $HOME/Music becomes /home/me/Music; 5 is the length of $HOME.
            if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
            if (!value.empty() && value[0] == '/') return value;
        }
    }
    for (const auto& [name, folder] : kDefaults)
        if (key == name) return home + "/" + folder;
    return {};
}

}  // namespace kavri_host::platform
