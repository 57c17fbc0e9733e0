#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri_host {

// UTF-8 to UTF-16 code units; each byte that starts no valid sequence becomes U+FFFD, as the
// system's converter does.
std::vector<uint16_t> utf16Units(const std::string& text);
// The same decoding to code points, and back.
std::u32string codePoints(const std::string& text);
std::string toUtf8(std::u32string_view points);

// The longest start of the text of at most maxBytes bytes that does not end inside a character.
std::string cutUtf8(const std::string& text, std::size_t maxBytes);

}  // namespace kavri_host
