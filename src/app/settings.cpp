/*
 * Turns Settings into JSON text and back, and moves that text through two files: the settings file
 * and a request file that carries account keys. Loads go through parseSettings and writes through
 * serializeSettings, so both files share one format, and a key has to be named in both functions
 * to survive a save and reload. Saving writes deviceCredential exactly as held, so
 * protectCredential has to run before the value is put into Settings.
 */
#include "app/settings.h"

#include "app/deployment.h"
#include "app/log.h"
#include "platform/credential_protector.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

namespace kavri_host {
namespace {

using Json = nlohmann::json;

// Overwrites the field only when the key exists with the matching JSON type; otherwise the value
// already there stays. parseSettings relies on this by passing in fresh defaults: with
// "keepAwake": "no" the member is a string, so keepAwake remains true.
template <typename T>
void take(const Json& object, const char* key, T& field) {
    const auto member = object.find(key);
    if (member == object.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (member->is_boolean()) field = member->get<bool>();
    } else {
        if (member->is_string()) field = member->get<std::string>();
    }
}

// Builds a new protector for each call, once the folder for its key file has been requested. That
// folder lies under the data home, while settings.json lies under the configuration home.
std::unique_ptr<platform::CredentialProtector> credentialStore() {
    const std::string home = platform::dataHome();
    const std::string folder = (home.empty() ? std::string() : home) + "/KavriHost";
    platform::ensureDirectory(folder);
    return platform::makeCredentialProtector(folder + "/credential.key", platform::machineId(), platform::userId());
}

}  // namespace

Options::Options() : messagingBaseUrl(messagingServiceUrl()), channelPassword(defaultChannelPassword()) {}

std::string dataFolder() {
    const std::string folder = platform::configHome() + "/KavriHost";
    platform::ensureDirectory(folder);
    return folder;
}

std::string settingsPath() { return dataFolder() + "/settings.json"; }

Settings parseSettings(const std::string& text) {
    Settings settings;
    // The false argument turns parse exceptions off: broken text gives a discarded value, which is
    // no object, so the next check returns the defaults.
    const Json object = Json::parse(text, nullptr, false);
    if (!object.is_object()) return settings;
    take(object, "shareScreen", settings.shareScreen);
    take(object, "windowTitle", settings.windowTitle);
    take(object, "windowExe", settings.windowExe);
    take(object, "monitorDevice", settings.monitorDevice);
    take(object, "shareOnStart", settings.shareOnStart);
    take(object, "sessionId", settings.sessionId);
    take(object, "allowControl", settings.allowControl);
    take(object, "notifyConnect", settings.notifyConnect);
    take(object, "keepAwake", settings.keepAwake);
    take(object, "deviceId", settings.deviceId);
    take(object, "deviceCredential", settings.deviceCredential);
    take(object, "accountName", settings.accountName);
    take(object, "deviceName", settings.deviceName);
    return settings;
}

std::string serializeSettings(const Settings& settings) {
    // nlohmann's object keeps its members in ascending key order.
    const Json object = {
        {"accountName", settings.accountName},     {"allowControl", settings.allowControl},
        {"deviceCredential", settings.deviceCredential}, {"deviceId", settings.deviceId},
        {"deviceName", settings.deviceName},       {"keepAwake", settings.keepAwake},
        {"monitorDevice", settings.monitorDevice}, {"notifyConnect", settings.notifyConnect},
        {"sessionId", settings.sessionId},         {"shareOnStart", settings.shareOnStart},
        {"shareScreen", settings.shareScreen},     {"windowExe", settings.windowExe},
        {"windowTitle", settings.windowTitle},
    };
    // A window title from another program may hold invalid UTF-8: store it mended, never fail.
    return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

Settings loadSettings() { return loadSettings(settingsPath()); }

// An unreadable file counts as empty text, which does not parse, so a start without a settings
// file gets the defaults.
Settings loadSettings(const std::string& path) { return parseSettings(platform::readFile(path).value_or("")); }

bool saveSettings(const Settings& settings) { return saveSettings(settings, settingsPath()); }

bool saveSettings(const Settings& settings, const std::string& path) {
    if (platform::replaceFile(path, serializeSettings(settings), 0600)) return true;
    logLine("settings: could not write " + path);
    return false;
}

// Leaves the other members of the target alone, so linking or unlinking does not disturb the
// user's sharing choices.
void copyAccountKeys(const Settings& from, Settings& to) {
    to.deviceId = from.deviceId;
    to.deviceCredential = from.deviceCredential;
    to.accountName = from.accountName;
    to.deviceName = from.deviceName;
}

std::string accountRequestPath(const std::string& runtimeDir) { return runtimeDir + "/KavriHostAccount.json"; }

bool writeAccountRequest(const std::string& runtimeDir, const Settings& keys) {
    // Starts from defaults, so the file names every key but only the account keys carry the
    // caller's values. A receiver should therefore merge the result with copyAccountKeys;
    // assigning it whole would reset the other settings.
    Settings request;
    copyAccountKeys(keys, request);
    return platform::replaceFile(accountRequestPath(runtimeDir), serializeSettings(request), 0600);
}

std::optional<Settings> takeAccountRequest(const std::string& runtimeDir) {
    const std::string path = accountRequestPath(runtimeDir);
    const auto text = platform::readFile(path);
    if (!text) return std::nullopt;
    // Removal comes before parsing, so malformed text is discarded too. Such a request comes back
    // as default Settings with empty account keys, not as nothing.
    platform::removeFile(path);
    return parseSettings(*text);
}

std::string protectCredential(const std::string& clear) { return credentialStore()->protect(clear); }

std::string unprotectCredential(const std::string& protectedText) {
    return credentialStore()->unprotect(protectedText);
}

std::string viewerLink(const std::string& deviceId) {
    std::string kept;
    for (const char c : deviceId) {
        // Characters outside this set are dropped, not escaped, so the id cannot add a further
        // part to the fragment: "ab&c=1" becomes "abc1".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            kept += c;
    }
    return serviceBaseUrl() + kViewerPagePath + "#pc=" + kept;
}

}  // namespace kavri_host
