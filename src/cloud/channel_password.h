#pragma once

#include <string>
#include <string_view>

namespace zolta::messaging {

// Constants of the channel password derivation. Every agent of a channel (the host, the platform
// server, the viewer page in web/shared/channel-password.js) must use the same values, so they live
// here only; a unit test checks that the viewer's copy is equal. They are not secrets: they only make
// the derived value specific to this deployment.
inline constexpr std::string_view kChannelPasswordSalt = "kavri-channel-salt";  // 18 ASCII characters
inline constexpr std::string_view kChannelPasswordKeyPrefix = "kavri.v1";       // 8 ASCII characters
inline constexpr int kChannelPasswordIterations = 100000;
static_assert(kChannelPasswordSalt.size() == 18);
static_assert(kChannelPasswordKeyPrefix.size() == 8);

// The value sent in place of the clear channel password: PBKDF2-HMAC-SHA-256(name + password, salt,
// 100000 iterations, 32 bytes) in URL-safe Base64 without "=", behind the prefix, is the HMAC-SHA-256
// key over the clear password; the MAC is written as 64 lower-case hex digits. An empty password
// stays empty. Throws std::runtime_error when OpenSSL fails.
std::string deriveChannelPassword(std::string_view channelName, std::string_view channelPassword);

// True for exactly 64 lower-case hexadecimal digits, the shape of a derived password.
bool isDerivedChannelPassword(std::string_view value);

}  // namespace zolta::messaging
