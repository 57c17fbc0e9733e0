/*
 * Converts between UTF-8 bytes, code points and UTF-16 units. codePoints is the one decoder;
 * utf16Units builds on it, so both replace malformed input alike, and toUtf8 encodes code points
 * again. Malformed text does not survive the round trip unchanged, since a bad byte returns as the
 * three bytes of U+FFFD. cutUtf8 works on the raw bytes and decodes nothing.
 */
#include "control/utf16.h"

namespace kavri_host {

std::u32string codePoints(const std::string& text) {
    // The smallest value that needs each number of continuation bytes; a lower one is an overlong
    // form and is refused.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    std::u32string points;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        // This and the length of 1 stand unless a whole sequence proves valid, so decoding resumes
        // at the very next byte: C0 80 gives U+FFFD twice.
        uint32_t codepoint = 0xFFFD;
        size_t length = 1;
        if (extra == 0) {
            codepoint = lead;
        } else if (extra > 0 && i + static_cast<size_t>(extra) < text.size()) {
            // Keeps the lead byte's payload, 5, 4 or 3 bits. For E2 82 AC the value grows from 0x2
            // to 0x82 to 0x20AC.
            uint32_t value = lead & (0x7Fu >> (extra + 1));
            bool ok = true;
            for (int k = 1; ok && k <= extra; ++k) {
                const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
                ok = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3Fu);
            }
            if (ok && value >= kMinimum[extra] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                codepoint = value;
                length = static_cast<size_t>(extra) + 1;
            }
        }
        i += length;
        points.push_back(codepoint);
    }
    return points;
}

std::vector<uint16_t> utf16Units(const std::string& text) {
    std::vector<uint16_t> units;
    for (char32_t codepoint : codePoints(text)) {
        if (codepoint >= 0x10000) {
            // U+1F600 becomes 0xF600, whose upper and lower ten bits give D83D and DE00.
            codepoint -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (codepoint >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (codepoint & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(codepoint));
        }
    }
    return units;
}

std::string toUtf8(std::u32string_view points) {
    std::string text;
    for (const char32_t point : points) {
        if (point < 0x80) {
            text.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (point >> 6)));
            text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (point >> 12)));
            text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (point >> 18)));
            text.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return text;
}

std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Indexes a real byte, as the text is longer than maxBytes here. For "a" followed by a
    // three-byte character, a limit of 3 backs up to 1 and keeps just "a".
    std::size_t cut = maxBytes;
    // The first byte left out must not continue a character that is kept.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace kavri_host
