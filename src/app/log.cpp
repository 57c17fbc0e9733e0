#include "app/log.h"

#include <ctime>

namespace kavri_host {

Log::~Log() {
    if (file_ != nullptr) std::fclose(file_);
}

void Log::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "ae");
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
}

void Log::line(std::string_view text) {
    char prefix[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(prefix, sizeof prefix, "%H:%M:%S ", &local) == 0)
        prefix[0] = '\0';

    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (file_ != nullptr) {
        std::fputs(prefix, file_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
}

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
    const auto second = static_cast<unsigned char>(text[1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    // C1 controls (U+0080 to U+009F) move terminals as their one-byte forms do.
    if (lead == 0xC2 && second < 0xA0) return 0;
    // Line separators and direction overrides (U+2028 to U+202E, U+2066 to U+2069) reorder what a reader sees.
    if (lead == 0xE2) {
        const auto third = static_cast<unsigned char>(text[2]);
        if ((second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9))
            return 0;
    }
    return length;
}

}  // namespace

std::string forLog(std::string_view text, std::size_t maxBytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && i < maxBytes) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = utf8Length(text.substr(i));
            if (length != 0 && i + length <= maxBytes) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
            if (length != 0) break;  // a character the cut would split goes whole
        }
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
        }
        ++i;
    }
    if (i < text.size()) out += "\u2026";
    return out;
}

Log& processLog() {
    // Never destroyed: threads that end on their own may still log while the process exits.
    static Log* const log = new Log;
    return *log;
}

void logLine(std::string_view text) { processLog().line(text); }

}  // namespace kavri_host
