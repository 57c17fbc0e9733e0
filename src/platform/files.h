#pragma once

#include <optional>
#include <string>
#include <string_view>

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
