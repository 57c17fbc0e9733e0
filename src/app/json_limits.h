#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace kavri_host {

// Deeper nesting than any answer or message of ours carries; deeper values are refused whole, so
// nothing recursive (copies, dumps) ever walks an attacker's depth.
inline constexpr int kMaxJsonDepth = 32;

// Whether the arrays and objects of `text` nest at most `maxDepth` deep, counting brackets outside
// strings; a linear scan, so it is safe to run before a parser on text of any depth. Text that is not
// JSON may pass: the parser refuses it anyway.
bool jsonDepthWithin(std::string_view text, int maxDepth);

// Parses JSON that came from outside the program. Text that is not JSON, or nests arrays and objects
// deeper than `maxDepth`, gives a discarded value (`is_discarded()`). Never throws.
nlohmann::json parseOutsideJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace kavri_host
