/*
 * Looks up optional members of a parsed answer and converts them with strict type checks. The
 * readers share one lookup that treats an absent member and null alike, and they write to the
 * target only once the check and conversion have succeeded. A throw therefore leaves that target
 * as it was, while targets filled by earlier calls keep their new values.
 */
#include "cloud/json_read.h"

#include <cmath>
#include <stdexcept>

namespace zolta::messaging {
namespace {

[[noreturn]] void wrongType(const char* expected, const nlohmann::json& value) {
    throw std::runtime_error(std::string("type must be ") + expected + ", but is " + value.type_name());
}

// The pointer refers into `object`, so it is valid only while that object lives unmodified. A
// value that is not an object, such as an array, counts as having no members.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

bool hasMember(const nlohmann::json& object, const char* name) { return member(object, name) != nullptr; }

void readString(const nlohmann::json& object, const char* name, std::string& target) {
    const nlohmann::json* value = member(object, name);
    if (value == nullptr) return;
    if (!value->is_string()) wrongType("string", *value);
    target = value->get<std::string>();
}

void readBool(const nlohmann::json& object, const char* name, bool& target) {
    const nlohmann::json* value = member(object, name);
    if (value == nullptr) return;
    if (!value->is_boolean()) wrongType("boolean", *value);
    target = value->get<bool>();
}

void readInt64(const nlohmann::json& object, const char* name, int64_t& target) {
    const nlohmann::json* value = member(object, name);
    if (value == nullptr) return;
    // is_number_integer is also true for unsigned values, which need the range check below, so
    // they are excluded here. The parser stores non-negative integers as unsigned: -5 comes this
    // way, 5 takes the next branch.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        target = value->get<int64_t>();
    } else if (value->is_number_unsigned()) {
        const uint64_t raw = value->get<uint64_t>();
        if (raw > static_cast<uint64_t>(INT64_MAX)) throw std::runtime_error("number out of range: " + value->dump());
        target = static_cast<int64_t>(raw);
    } else if (value->is_number_float()) {
        // Truncating first turns 2.9 into 2 and -2.9 into -2, so the range test sees the value
        // that is stored.
        const double raw = std::trunc(value->get<double>());
        // 2^63 is exactly representable; anything at or above it (or NaN) does not fit.
        if (!(raw >= -9223372036854775808.0 && raw < 9223372036854775808.0)) {
            throw std::runtime_error("number out of range: " + value->dump());
        }
        // Casting a double that does not fit is undefined behaviour; this line relies on the test
        // above.
        target = static_cast<int64_t>(raw);
    } else {
        wrongType("number", *value);
    }
}

void readStringMap(const nlohmann::json& object, const char* name, std::map<std::string, std::string>& target) {
    const nlohmann::json* value = member(object, name);
    if (value == nullptr) return;
    if (!value->is_object()) wrongType("object", *value);
    // Filled on the side, so that a non-string item halfway through leaves the target untouched.
    // On success the old entries are replaced, not merged.
    std::map<std::string, std::string> result;
    for (const auto& [key, item] : value->items()) {
        if (!item.is_string()) wrongType("string", item);
        result[key] = item.get<std::string>();
    }
    target = std::move(result);
}

}  // namespace zolta::messaging
