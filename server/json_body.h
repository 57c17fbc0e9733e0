#pragma once

#include "app/json_limits.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavri_platform {

// No request member is deeper than the host's own limit; deeper bodies are refused before they are
// parsed.
using kavri_host::jsonDepthWithin;
using kavri_host::kMaxJsonDepth;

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
    // A nested object as its own reader (an empty one when absent or null). It shares the parsed
    // body instead of copying the member, so a request's size never turns into copying work.
    JsonBody object(const char* name);

    void fail(std::string error);

private:
    JsonBody(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* value, std::string prefix)
        : root_(std::move(root)), value_(value), prefix_(std::move(prefix)) {}
    const nlohmann::json* member(const char* name);

    std::shared_ptr<const nlohmann::json> root_;  // keeps the parsed body alive for nested readers
    const nlohmann::json* value_ = nullptr;       // the object read here; null reads as empty
    std::string prefix_;  // "outer." for nested objects, in error texts
    std::string error_;
};

}  // namespace kavri_platform
