#pragma once

#include <string>

namespace kavri_host {

// Settings of the deployment: built in at compile time, overridable from the environment.
// KAVRI_SERVICE_URL: scheme and host of the platform's web service (no trailing slash).
std::string serviceBaseUrl();
// KAVRI_CHANNEL_PASSWORD: the channel password used when the account service gives none.
std::string defaultChannelPassword();

// Paths under the service base URL.
inline constexpr const char* kMessagingServicePath = "/messaging-platform/api/v1/messaging-service";
inline constexpr const char* kAccountServicePath = "/messaging-platform/kavri-api/api";
inline constexpr const char* kViewerPagePath = "/messaging-platform/apps/kavri-host/viewer/";

std::string messagingServiceUrl();
std::string accountServiceUrl();

}  // namespace kavri_host
