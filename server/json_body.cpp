/*
 * Turns a request body into a reader that checks a member's type when it is asked for. The
 * constructor checks the nesting, parses and insists on an object; the typed reads look members up
 * through `member` and report problems through `fail`. Once a reader holds an error, `member`
 * finds nothing, so later reads fall through to their empty or fallback values.
 */
#include "json_body.h"

namespace kavri_platform {

JsonBody::JsonBody(const std::string& text) {
    // The parser itself is not recursive, but everything that walks a parsed value is.
    if (!jsonDepthWithin(text, kMaxJsonDepth)) {
        fail("the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return;
    }
    // With exceptions off, a syntax error yields a discarded value, which is tested next.
    auto parsed = std::make_shared<nlohmann::json>(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false));
    if (parsed->is_discarded()) {
        fail("the body is not valid JSON");
    } else if (!parsed->is_object()) {
        fail("the body must be a JSON object");
    } else {
        // Taken before the move, which leaves `parsed` null; `root_` then owns what `value_`
        // points into.
        value_ = parsed.get();
        root_ = std::move(parsed);
    }
}

void JsonBody::fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
}

// Absent, null and an earlier error all give null here, so the callers treat them as one case.
const nlohmann::json* JsonBody::member(const char* name) {
    if (!ok() || value_ == nullptr) return nullptr;
    const auto it = value_->find(name);
    return it == value_->end() || it->is_null() ? nullptr : &*it;
}

std::string JsonBody::string(const char* name, bool required, size_t maxBytes) {
    const nlohmann::json* value = member(name);
    if (value == nullptr) {
        if (required && ok()) fail("member \"" + prefix_ + name + "\" is required");
        return {};
    }
    if (!value->is_string()) {
        fail("member \"" + prefix_ + name + "\" must be a string");
        return {};
    }
    const auto& text = value->get_ref<const std::string&>();
    // Counts bytes, not characters: "é" in UTF-8 takes 2.
    if (text.size() > maxBytes) {
        fail("member \"" + prefix_ + name + "\" is longer than " + std::to_string(maxBytes) + " bytes");
        return {};
    }
    if (required && text.empty()) fail("member \"" + prefix_ + name + "\" must not be empty");
    return text;
}

bool JsonBody::flag(const char* name) {
    const nlohmann::json* value = member(name);
    if (value == nullptr) return false;
    if (!value->is_boolean()) {
        fail("member \"" + prefix_ + name + "\" must be true or false");
        return false;
    }
    return value->get<bool>();
}

int64_t JsonBody::integer(const char* name, int64_t fallback) {
    const nlohmann::json* value = member(name);
    if (value == nullptr) return fallback;
    // 9223372036854775808 is one above INT64_MAX and would come out negative from the int64_t read
    // below. A number written as 1.0 is a float to the parser and is refused too.
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        fail("member \"" + prefix_ + name + "\" must be a whole number");
        return fallback;
    }
    return value->get<int64_t>();
}

JsonBody JsonBody::object(const char* name) {
    const nlohmann::json* value = member(name);
    // The nested reader starts without an error and keeps its own, so a problem found in it does
    // not show in this reader's `ok()`. With prefix "a." and name "b" its errors name members as
    // "a.b.x".
    JsonBody nested(root_, nullptr, prefix_ + name + ".");
    if (value == nullptr) return nested;
    if (!value->is_object()) {
        fail("member \"" + prefix_ + name + "\" must be an object");
        return nested;
    }
    nested.value_ = value;
    return nested;
}

}  // namespace kavri_platform
