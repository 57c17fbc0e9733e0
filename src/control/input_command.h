#pragma once

#include "control/key_table.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host {

// The longest text one "text" message types, in UTF-16 units. The phone sends what one edit of
// its text field produced (a word, a suggestion, a short paste); a longer text goes faster and
// whole through the clipboard ("clipboard-set" with paste). Typing a character the layout lacks
// needs a keymap change, and those go about 20 characters per 100 ms, so this is at most about
// five seconds of typing, and a queue full of such texts stays small.
inline constexpr std::size_t kMaxTextUnits = 1024;

// Key codes longer than this are kept cut (the log shows them; no known code is this long).
inline constexpr std::size_t kMaxCodeBytes = 32;

// One input message from the phone, read and checked on arrival, replayed later by the injector.
struct InputCommand {
    enum class Type { Move, Down, Up, Wheel, Click, Key, Combo, Text, ReleaseAll };
    Type type = Type::Move;
    // Pointer messages: the normalised point, the wheel turns, and b and n as received (the log
    // shows them so; they are clamped when replayed).
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
    int64_t b = 0;
    int64_t n = 1;
    // "key": the key and its direction.
    VirtualKey key;
    bool down = false;
    // "combo": the codes taken (known or not, for the log) and the known keys among them.
    std::vector<std::string> codes;
    std::vector<VirtualKey> keys;
    // "text": the UTF-16 units to type (at most kMaxTextUnits) and how many the message held.
    std::vector<uint16_t> units;
    std::size_t receivedUnits = 0;

    bool isPointer() const { return type <= Type::Click; }
};

// The command a message asks for, or nothing: not an input type, a member of the wrong type, an
// unknown key, or a combo without a known key.
std::optional<InputCommand> readInputCommand(const nlohmann::json& message);

}  // namespace kavri_host
