#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri_host {

// The pages' own origin: a private scheme that serves only the ui folder beside the program. It is
// registered as secure, so the pages get a secure context like https ones.
inline constexpr std::string_view kUiScheme = "kavri-ui";
inline constexpr std::string_view kUiOrigin = "kavri-ui://app/";

// Sent with every page: its own files only, and no inline script; pictures may also be data: URLs,
// the form the host sends previews and thumbnails in.
inline constexpr std::string_view kUiPagePolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

// The file of the ui folder (`root`, canonical) that a request of the UI origin names; nothing for
// another origin or for any path that would leave the folder or is not a regular file in it. The
// query and fragment do not take part.
std::optional<std::filesystem::path> resolveUiRequest(const std::filesystem::path& root, std::string_view uri);

enum class Navigation {
    Allow,        // the UI origin
    OpenOutside,  // a web address: the default browser opens it, the view stays
    Cancel,       // anything else
};
Navigation navigationFor(std::string_view uri);

// A page's message as the host's message function gets it: a JSON object whose `files` is always the
// host's (none on this platform: an empty array, whatever the page put there). Nothing for text that
// is not JSON or not an object.
std::optional<nlohmann::json> pageMessage(std::string_view text);

// The host's message as the JSON text the page gets: compact, UTF-8, invalid bytes as U+FFFD.
std::string hostMessageText(const nlohmann::json& message);

}  // namespace kavri_host
