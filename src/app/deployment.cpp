/*
 * Builds the service addresses and the default channel password, taking environment variables
 * before the compiled-in values. Nothing is cached: each call reads the environment again.
 */
#include "app/deployment.h"

#include <cstdlib>

#ifndef KAVRI_DEFAULT_SERVICE_URL
#define KAVRI_DEFAULT_SERVICE_URL "http://127.0.0.1:8480"
#endif
#ifndef KAVRI_DEFAULT_CHANNEL_PASSWORD
#define KAVRI_DEFAULT_CHANNEL_PASSWORD ""
#endif

namespace kavri_host {
namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so it cannot blank out a default.
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

std::string serviceBaseUrl() {
    // The service paths begin with "/", so trailing slashes are cut to avoid doubling them:
    // "host//" becomes "host".
    std::string url = fromEnvironment("KAVRI_SERVICE_URL", KAVRI_DEFAULT_SERVICE_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string defaultChannelPassword() {
    return fromEnvironment("KAVRI_CHANNEL_PASSWORD", KAVRI_DEFAULT_CHANNEL_PASSWORD);
}

std::string messagingServiceUrl() { return serviceBaseUrl() + kMessagingServicePath; }

std::string accountServiceUrl() { return serviceBaseUrl() + kAccountServicePath; }

}  // namespace kavri_host
