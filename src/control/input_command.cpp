/*
 * Turns a JSON message into a checked InputCommand, or into nothing. The type name selects a
 * reader, and that reader copies the members it needs into the command; a missing optional member
 * keeps the command's default, while one of the wrong type refuses the whole message. Ranges of
 * pointer values are not checked here, as the injector clamps them on replay.
 */
#include "control/input_command.h"

#include "control/utf16.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kavri_host {
namespace {

using nlohmann::json;

// Reads an optional member; false when it is present with another type (the message then stops).
bool readNumber(const json& message, const char* name, double& value) {
    const auto member = message.find(name);
    // Absence counts as success and leaves value alone, so the caller's default stands: a click
    // without n keeps 1.
    if (member == message.end()) return true;
    if (!member->is_number()) return false;
    value = member->get<double>();
    return true;
}

bool readInteger(const json& message, const char* name, int64_t& value) {
    const auto member = message.find(name);
    if (member == message.end()) return true;
    if (member->is_number_integer()) {
        value = member->get<int64_t>();
        return true;
    }
    if (member->is_number_unsigned()) {
        value = static_cast<int64_t>(std::min<uint64_t>(member->get<uint64_t>(), INT64_MAX));
        return true;
    }
    return false;
}

// T has to match what isType accepts, because get<T>() throws on a JSON value of another kind.
template <typename T>
bool readTyped(const json& message, const char* name, T& value, bool (json::*isType)() const noexcept) {
    const auto member = message.find(name);
    if (member == message.end()) return true;
    if (!((*member).*isType)()) return false;
    value = member->get<T>();
    return true;
}

constexpr std::array<std::pair<std::string_view, InputCommand::Type>, 9> kTypes = {{
    {"move", InputCommand::Type::Move},
    {"down", InputCommand::Type::Down},
    {"up", InputCommand::Type::Up},
    {"wheel", InputCommand::Type::Wheel},
    {"click", InputCommand::Type::Click},
    {"key", InputCommand::Type::Key},
    {"combo", InputCommand::Type::Combo},
    {"text", InputCommand::Type::Text},
    {"release-all", InputCommand::Type::ReleaseAll},
}};

// A click reads n and ignores dx and dy. The other pointer types check dx and dy even where the
// replay does not use them, so a move with a string as dx is refused.
bool readPointer(const json& message, InputCommand& command) {
    if (!readNumber(message, "y", command.y) || !readNumber(message, "x", command.x)) return false;
    if (!readInteger(message, "b", command.b)) return false;
    if (command.type == InputCommand::Type::Click) return readInteger(message, "n", command.n);
    return readNumber(message, "dx", command.dx) && readNumber(message, "dy", command.dy);
}

bool readCombo(const json& message, InputCommand& command) {
    const auto keys = message.find("keys");
    if (keys == message.end() || !keys->is_array()) return false;
    for (const auto& element : *keys) {
        // The limit counts strings, known codes or not; elements of other types are skipped
        // without counting. Five unknown codes ahead of a known one therefore leave keys empty,
        // and the combo is refused.
        if (command.codes.size() == 5) break;
        if (!element.is_string()) continue;
        const auto& code = element.get_ref<const std::string&>();
        if (const auto vk = virtualKeyFor(code)) command.keys.push_back(*vk);
        command.codes.push_back(code.substr(0, kMaxCodeBytes));
    }
    return !command.keys.empty();
}

bool readText(const json& message, InputCommand& command) {
    std::string s;
    if (!readTyped(message, "s", s, &json::is_string)) return false;
    command.units = utf16Units(s);
    // Taken before the cut, so that the injector can log how much of the text is left out.
    command.receivedUnits = command.units.size();
    if (command.units.size() > kMaxTextUnits) {
        // Never half a surrogate pair.
        const bool splitsPair = command.units[kMaxTextUnits - 1] >= 0xD800 && command.units[kMaxTextUnits - 1] <= 0xDBFF;
        // Of 1500 units the first 1024 stay, or 1023 when the last of those would be the first
        // half of a pair.
        command.units.resize(kMaxTextUnits - (splitsPair ? 1 : 0));
    }
    return true;
}

}  // namespace

std::optional<InputCommand> readInputCommand(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto type = message.find("t");
    if (type == message.end() || !type->is_string()) return std::nullopt;
    const auto known = std::find_if(kTypes.begin(), kTypes.end(),
                                    [&](const auto& entry) { return entry.first == type->get_ref<const std::string&>(); });
    if (known == kTypes.end()) return std::nullopt;
    InputCommand command;
    command.type = known->second;
    bool ok = true;
    switch (command.type) {
    case InputCommand::Type::Key: {
        std::string code;
        // A missing "down" stays false, which makes the message a key release.
        ok = readTyped(message, "code", code, &json::is_string) &&
             readTyped(message, "down", command.down, &json::is_boolean);
        const auto vk = virtualKeyFor(code);
        ok = ok && vk.has_value();
        if (ok) command.key = *vk;
        break;
    }
    case InputCommand::Type::Combo: ok = readCombo(message, command); break;
    case InputCommand::Type::Text: ok = readText(message, command); break;
    case InputCommand::Type::ReleaseAll: break;
    // The five pointer types arrive here; a new type that is not a pointer message needs its own
    // case.
    default: ok = readPointer(message, command); break;
    }
    if (!ok) return std::nullopt;
    return command;
}

}  // namespace kavri_host
