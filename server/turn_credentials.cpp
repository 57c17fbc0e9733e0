/*
 * Derives expiring TURN logins and fills them into a list of ICE servers. withTurnCredentials
 * copies the list, lets isTurnServer pick the entries and takes each name and password from
 * turnCredential. Nothing is stored: the same secret, user and expiry give the same pair again.
 */
#include "turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace kavri_platform {
namespace {

bool isTurnUrl(const nlohmann::json& url) {
    if (!url.is_string()) return false;
    const std::string& text = url.get_ref<const std::string&>();
    return text.starts_with("turn:") || text.starts_with("turns:");
}

}  // namespace

TurnCredential turnCredential(std::string_view secret, std::string_view user, int64_t expiresAtSeconds) {
    TurnCredential result;
    // Expiry 1000 and user "u1" give "1000:u1". The MAC covers exactly these bytes, so the name
    // must reach the relay unchanged.
    result.username = std::to_string(expiresAtSeconds) + ":" + std::string(user);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int macBytes = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(), mac.data(),
             &macBytes) == nullptr) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL
    // that its result does not count: the 20 bytes of SHA-1 become 28 characters.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int textBytes = EVP_EncodeBlock(text.data(), mac.data(), static_cast<int>(macBytes));
    result.credential.assign(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(textBytes));
    return result;
}

bool isTurnServer(const nlohmann::json& server) {
    if (!server.is_object() || !server.contains("urls")) return false;
    const nlohmann::json& urls = server["urls"];
    // `urls` may be a single string or an array; one TURN address is enough, even among STUN ones.
    if (urls.is_array()) {
        for (const auto& url : urls) {
            if (isTurnUrl(url)) return true;
        }
        return false;
    }
    return isTurnUrl(urls);
}

nlohmann::json withTurnCredentials(const nlohmann::json& iceServers, std::string_view secret, std::string_view user,
                                   int64_t expiresAtSeconds) {
    nlohmann::json result = iceServers;
    if (!result.is_array()) return result;
    for (auto& server : result) {
        // An entry with a user name keeps its own login; its "credential" is not looked at.
        if (!isTurnServer(server) || server.contains("username")) continue;
        const TurnCredential credential = turnCredential(secret, user, expiresAtSeconds);
        server["username"] = credential.username;
        server["credential"] = credential.credential;
    }
    return result;
}

}  // namespace kavri_platform
