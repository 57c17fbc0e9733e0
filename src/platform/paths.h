#pragma once

#include <optional>
#include <string>

namespace kavri_host::platform {

// The per-user roaming configuration folder (XDG_CONFIG_HOME, else ~/.config); empty when no home
// folder can be found.
std::string configHome();
// The per-user local data folder (XDG_DATA_HOME, else ~/.local/share); empty when no home is found.
std::string dataHome();
// A folder private to this user for sockets and locks: XDG_RUNTIME_DIR, else a folder of the user's
// own (mode 0700) in the system's temporary folder. Empty when neither can be made safely.
std::string runtimeDir();
// Creates the folder (and its parents) with the given mode; an existing folder or a failure is ignored.
void ensureDirectory(const std::string& path, unsigned mode = 0700);
// The machine's host name cut at the first "."; empty when it cannot be read.
std::string hostName();
// The contents of /etc/machine-id without the line end; empty when it cannot be read.
std::string machineId();
unsigned userId();
// The running program's file as the kernel names it (/proc/self/exe); the kernel appends
// " (deleted)" when the file was removed or replaced since the start. Empty when unreadable.
std::string executablePath();
// The user's home folder (HOME, else the password database); empty when there is none.
std::string homeFolder();
// One of the user's named folders from user-dirs.dirs ("DESKTOP", "DOWNLOAD", "DOCUMENTS", "PICTURES",
// "VIDEOS", "MUSIC"), else its usual place under the home folder; empty without a home folder.
std::string userFolder(const std::string& key);

}  // namespace kavri_host::platform
