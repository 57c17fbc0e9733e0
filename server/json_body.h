#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavri_platform {

// Reads the members of a JSON request body, checking their types. The first problem is kept as a
// text for a 400 answer and later reads return their fallbacks, so a handler reads everything and
// then checks `ok()` once.
class JsonBody {
public:
    explicit JsonBody(const std::string& text);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // A string member; absent or null gives "", unless `required`. Longer than maxBytes is refused.
    std::string string(const char* name, bool required, size_t maxBytes);
    bool flag(const char* name);
    int64_t integer(const char* name, int64_t fallback);
    // A nested object as its own reader (an empty one when absent or null).
    JsonBody object(const char* name);

    void fail(std::string error);

private:
    JsonBody(nlohmann::json value, std::string prefix) : value_(std::move(value)), prefix_(std::move(prefix)) {}
    const nlohmann::json* member(const char* name);

    nlohmann::json value_ = nlohmann::json::object();
    std::string prefix_;  // "outer." for nested objects, in error texts
    std::string error_;
};

}  // namespace kavri_platform
