#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavri_fuzz {

// Puts live values (a session id, a token, …) where an input names them by a short mark, so that
// inputs reach past the checks that random ids can never pass.
inline std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
    for (const auto& [mark, value] : marks) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

}  // namespace kavri_fuzz
