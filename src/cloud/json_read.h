#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace zolta::messaging {

// Readers of optional members of answers from the service. Each reads a member only when it is
// present and not null (otherwise the target keeps its value) and throws std::runtime_error
// "type must be <kind>, but is <type name>" when the member has another type.
void readString(const nlohmann::json& object, const char* name, std::string& target);
void readBool(const nlohmann::json& object, const char* name, bool& target);
// Integers of either sign, or floating-point numbers truncated toward zero; a floating-point
// value outside the int64 range is refused rather than converted.
void readInt64(const nlohmann::json& object, const char* name, int64_t& target);
// An object whose members are all strings.
void readStringMap(const nlohmann::json& object, const char* name, std::map<std::string, std::string>& target);

// True when `object` is an object holding `name` with a non-null value.
bool hasMember(const nlohmann::json& object, const char* name);

}  // namespace zolta::messaging
