#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavri_host {

struct VirtualKey {
    uint16_t vk = 0;
    bool extended = false;
    auto operator<=>(const VirtualKey&) const = default;
};

// The virtual key of a physical-key code name ("KeyA", "Digit1", "ShiftLeft", "F5", …), or nothing
// for an unknown code.
std::optional<VirtualKey> virtualKeyFor(std::string_view code);

}  // namespace kavri_host
