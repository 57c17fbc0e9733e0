#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kavri_platform {

// TURN credentials of the shared-secret scheme the relay checks on its own (coturn's use-auth-secret):
// the user name is "<expiry in Unix seconds>:<user>" and the password the Base64 HMAC-SHA1 of that
// name under the secret, so no lasting relay password exists and a leaked one ends by itself.
struct TurnCredential {
    std::string username;
    std::string credential;
};

TurnCredential turnCredential(std::string_view secret, std::string_view user, int64_t expiresAtSeconds);

// Whether an ICE server entry names a TURN relay ("turn:" or "turns:" among its urls).
bool isTurnServer(const nlohmann::json& server);

// `iceServers` with fresh credentials on every TURN entry that has none of its own.
nlohmann::json withTurnCredentials(const nlohmann::json& iceServers, std::string_view secret, std::string_view user,
                                   int64_t expiresAtSeconds);

}  // namespace kavri_platform
