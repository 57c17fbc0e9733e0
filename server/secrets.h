#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri_platform {

// Secrets the account service hands out (session tokens, device credentials, tickets, API keys) are
// random bytes from the system's secure generator written as lower-case hex; only their SHA-256 is
// stored where a stolen database must not yield them.
std::string randomHex(size_t bytes);
std::string sha256Hex(std::string_view text);
// Compares without stopping at the first difference, so the time taken tells nothing of the value.
bool constantTimeEqual(std::string_view a, std::string_view b);

// PBKDF2-HMAC-SHA-256 with a random 16-byte salt, stored as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" so the cost can be raised without losing accounts.
inline constexpr int kPasswordIterations = 600000;
std::string hashPassword(std::string_view password, int iterations = kPasswordIterations);
// False for a wrong password and for a stored value this code does not understand.
bool verifyPassword(std::string_view password, std::string_view stored);
// The iteration count of a stored value; nothing when it is not one of ours.
std::optional<int> passwordIterations(std::string_view stored);

}  // namespace kavri_platform
