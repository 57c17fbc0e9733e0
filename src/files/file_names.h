#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kavri_host {

// Both ends name a transfer with 8 ASCII letters or digits.
constexpr std::size_t kTransferIdLength = 8;
bool isTransferId(const std::string& id);

// Room a received name must leave in Linux's 255-byte name limit for "." + id + ".part" and " (999)".
constexpr std::size_t kMaxSafeNameBytes = 255 - (1 + kTransferIdLength + 5);

// A name as the phone sent it, made fit for this folder: only its last component, no control or
// reserved characters, no trailing dots or spaces, never empty or a reserved device name, and short
// enough for the part file's and the numbered names' suffixes. Invalid UTF-8 becomes U+FFFD.
std::string safeFileName(const std::string& sent);

// (stem, extension): the extension runs from the last "." on; a name whose only "." leads has none.
std::pair<std::string, std::string> splitExtension(const std::string& name);

// The content type the phone is told for a file of this name.
std::string mimeTypeFor(const std::string& name);

// Name order for listings: case-folded (ASCII and Latin-1 letters) code point by code point, a prefix
// first; the same on every machine whatever its locale.
bool nameBefore(const std::string& a, const std::string& b);

}  // namespace kavri_host
