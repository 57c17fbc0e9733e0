/*
 * Derives the channel password in two stages: PBKDF2 stretches name and password into a key text,
 * and an HMAC under that key over the clear password gives the hex result. Nothing random goes in,
 * so agents that derive it separately reach the same value, and a change to any step breaks that
 * match.
 */
#include "cloud/channel_password.h"

#include "app/base64.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace zolta::messaging {
namespace {

std::string base64UrlWithoutPadding(const unsigned char* data, size_t size) {
    std::string encoded = kavri_host::base64Encode(data, size);
    for (char& c : encoded) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

}  // namespace

std::string deriveChannelPassword(std::string_view channelName, std::string_view channelPassword) {
    if (channelPassword.empty()) return {};

    // The name goes first, and this order is part of the result. Including it gives the same
    // password different keys on different channels.
    const std::string secret = std::string(channelName) + std::string(channelPassword);
    std::array<unsigned char, 32> stretched{};
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(kChannelPasswordSalt.data()),
                          static_cast<int>(kChannelPasswordSalt.size()), kChannelPasswordIterations, EVP_sha256(),
                          static_cast<int>(stretched.size()), stretched.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    // The HMAC key is this text, not the raw bytes: 32 bytes make 43 Base64 characters without
    // padding, so with the prefix it has 51.
    const std::string key =
        std::string(kChannelPasswordKeyPrefix) + base64UrlWithoutPadding(stretched.data(), stretched.size());

    // The buffer fits the largest digest; SHA-256 sets macSize to 32, and the loop below stops
    // there, giving 64 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int macSize = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(channelPassword.data()), channelPassword.size(), mac.data(),
             &macSize) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(macSize * 2);
    for (unsigned int i = 0; i < macSize; ++i) {
        hex.push_back(kHex[mac[i] >> 4]);
        hex.push_back(kHex[mac[i] & 0x0f]);
    }
    return hex;
}

// Judges the shape only; upper-case digits are refused because deriveChannelPassword writes lower
// case.
bool isDerivedChannelPassword(std::string_view value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace zolta::messaging
