#pragma once

// The end-to-end X clients report text as JSON strings, so that a test can parse exactly what arrived.

#include <cstdio>
#include <string>
#include <string_view>

namespace kavri_e2e {

// UTF-8 bytes as a JSON string: quotes, backslashes and control characters escaped.
inline std::string jsonQuoted(std::string_view bytes) {
    std::string out = "\"";
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += byte;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += byte;
        }
    }
    return out + "\"";
}

}  // namespace kavri_e2e
