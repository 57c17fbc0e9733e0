#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri_host {

// Decodes %XX escapes (and "+" as a space when `plusIsSpace`, as forms encode). False for a broken
// escape; %00 decodes like any other byte, so callers that care must look for it.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string& decoded);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The MIME type a served file gets, by its extension from a fixed table (so no system file and no
// request detail can change it); "application/octet-stream" for everything else.
std::string mimeTypeFor(const std::filesystem::path& file);

// The regular file below `root` (a canonical folder) that a percent-encoded path relative to it
// names, or nothing. Refused: broken escapes, NUL and other control bytes, backslashes, "." and ".."
// segments, and names whose real location (symbolic links followed) lies outside `root`. An empty
// path or one ending in "/" names the folder's index.html.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root, std::string_view encoded);

}  // namespace kavri_host
