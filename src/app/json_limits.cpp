/*
 * Checks the nesting of JSON text in one pass, without recursion, before handing it to the parser.
 */
#include "app/json_limits.h"

namespace kavri_host {
bool jsonDepthWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and "[[[" stops at the third bracket.
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closing brackets cannot take the depth below zero and so make room for deeper
            // nesting later.
            --depth;
        }
    }
    return true;
}

nlohmann::json parseOutsideJson(std::string_view text, int maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kavri_host
