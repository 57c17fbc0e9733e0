/*
 * Judges the addresses and messages that pass between the pages and the program, as plain
 * functions without shared state that may be called in any order.
 */
#include "tray/web_view_rules.h"

#include "app/json_limits.h"
#include "app/served_files.h"

namespace kavri_host {

std::optional<std::filesystem::path> resolveUiRequest(const std::filesystem::path& root, std::string_view uri) {
    if (!uri.starts_with(kUiOrigin)) return std::nullopt;
    std::string_view path = uri.substr(kUiOrigin.size());
    // "js/a.js?v=2#top" becomes "js/a.js"; with neither mark the search gives npos and the whole
    // path stays.
    path = path.substr(0, path.find_first_of("?#"));
    return resolveStaticPath(root, path);
}

Navigation navigationFor(std::string_view uri) {
    if (uri.starts_with(kUiOrigin)) return Navigation::Allow;
    const auto hasScheme = [uri](std::string_view scheme) {
        return uri.size() > scheme.size() && equalsIgnoringCase(uri.substr(0, scheme.size()), scheme);
    };
    if (hasScheme("https://") || hasScheme("http://")) return Navigation::OpenOutside;
    return Navigation::Cancel;
}

std::optional<nlohmann::json> pageMessage(std::string_view text) {
    nlohmann::json message = parseOutsideJson(text);
    if (!message.is_object()) return std::nullopt;
    message["files"] = nlohmann::json::array();
    return message;
}

std::string hostMessageText(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kavri_host
