#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavri_host {

// Standard Base64 with padding and without line breaks.
std::string base64Encode(const uint8_t* data, std::size_t size);

}  // namespace kavri_host
