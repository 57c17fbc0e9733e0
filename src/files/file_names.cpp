/*
 * Makes names sent by the phone usable as local file names, and derives extension, content type
 * and listing order from a name. Cleaning and ordering decode to code points first, so shortening
 * cannot split a character. Extension and type work on bytes, which is enough because they look
 * only for ASCII. Nothing here keeps state or touches the disk.
 */
#include "files/file_names.h"

#include "control/utf16.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kavri_host {
namespace {

constexpr std::size_t kMaxNamePoints = 120;
constexpr std::size_t kHeadPoints = 80;
constexpr std::size_t kTailPoints = 40;

// Looks only at what precedes the first dot, in capitals, so con.tar.gz counts as CON. COM and LPT
// need exactly one digit from 1 to 9: COM1 matches, COM10 does not.
bool reservedStem(std::u32string_view name) {
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    const std::u32string_view stemPoints = name.substr(0, name.find(U'.'));
    std::string stem;
    for (const char32_t point : stemPoints) {
        if (point >= 0x80) return false;
        stem.push_back(static_cast<char>(point >= 'a' && point <= 'z' ? point - 32 : point));
    }
    if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Must use the same thresholds as toUtf8, or the byte limit in safeFileName would not hold for the
// encoded name.
std::size_t utf8Bytes(std::u32string_view points) {
    std::size_t bytes = 0;
    for (const char32_t point : points) bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    return bytes;
}

char32_t folded(char32_t point) {
    if (point >= 'A' && point <= 'Z') return point + 32;
    // The Latin-1 capitals have their small letters 32 higher; 0xD7 in their midst is the
    // multiplication sign and has none.
    if (point >= 0xC0 && point <= 0xDE && point != 0xD7) return point + 32;
    return point;
}

}  // namespace

bool isTransferId(const std::string& id) {
    return id.size() == kTransferIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::string safeFileName(const std::string& sent) {
    std::u32string name = codePoints(sent);
    if (const auto slash = name.find_last_of(U"/\\"); slash != std::u32string::npos) name.erase(0, slash + 1);
    for (char32_t& point : name)
        if (point < 0x20 || point == 0x7F || std::u32string_view(U"<>:\"/\\|?*").find(point) != std::u32string_view::npos)
            point = U'_';
    while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
    name.erase(0, name.find_first_not_of(U' ') == std::u32string::npos ? name.size() : name.find_first_not_of(U' '));
    if (name.size() > kMaxNamePoints) name = name.substr(0, kHeadPoints) + name.substr(name.size() - kTailPoints);
    // Runs after trimming, which can leave nothing: "..." becomes file_, and con.txt becomes
    // file_con.txt.
    if (name.empty() || reservedStem(name)) name = U"file_" + name;
    // Wide characters can still make it too long in bytes: the middle gives way, the extension stays.
    while (utf8Bytes(name) > kMaxSafeNameBytes) {
        // The point just before the last 40 goes, or before the last half of a shorter name. 120
        // three-byte characters take 360 bytes; 40 removals bring them to 240, within the limit of
        // 241.
        const std::size_t keep = std::min(kTailPoints, name.size() / 2);
        name.erase(name.size() - keep - 1, 1);
    }
    return toUtf8(name);
}

std::pair<std::string, std::string> splitExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    // a.tar.gz splits into a.tar and .gz, while .profile is all stem. Joined again, the two parts
    // give the name back.
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string mimeTypeFor(const std::string& name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain"},
        {".mp4", "video/mp4"},
        {".mp3", "audio/mpeg"},
        {".zip", "application/zip"},
    }};
    std::string extension = splitExtension(name).second;
    // Lowers ASCII only, whatever the locale, so Photo.JPG is looked up as .jpg.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (const auto& [ending, type] : kTypes)
        if (extension == ending) return std::string(type);
    return "application/octet-stream";
}

bool nameBefore(const std::string& a, const std::string& b) {
    const std::u32string left = codePoints(a);
    const std::u32string right = codePoints(b);
    // Names that differ only in case count as equal: neither comes before the other.
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char32_t x, char32_t y) { return folded(x) < folded(y); });
}

}  // namespace kavri_host
