#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavri_host {

// The user's choices and this PC's registration, as kept in settings.json.
struct Settings {
    bool shareScreen = false;
    std::string windowTitle;
    std::string windowExe;
    std::string monitorDevice;
    bool shareOnStart = true;
    std::string sessionId;
    bool allowControl = true;
    bool notifyConnect = true;
    bool keepAwake = true;
    std::string deviceId;
    std::string deviceCredential;  // protected form, never the clear credential
    std::string accountName;
    std::string deviceName;

    bool operator==(const Settings&) const = default;
};

// Input of one sharing period.
struct Options {
    Options();
    std::string messagingBaseUrl;
    std::string apiKey;
    std::string channelName;
    std::string channelPassword;
    std::string agentName = "kavri-host";
    std::string sessionId;
    bool allowControl = true;
    int32_t fps = 30;
    int32_t bitrateKbps = 2500;
    int32_t runTimeLimitSeconds = 0;  // 0: no limit
    bool relayOnly = false;
};

// The data folder (made on the way).
std::string dataFolder();
std::string settingsPath();

// Parses settings text; anything but a JSON object gives the defaults, and a member of the wrong
// type gives that key's default.
Settings parseSettings(const std::string& text);
// The file's text: all keys, ascending order, two-space indentation, no final line end.
std::string serializeSettings(const Settings& settings);

Settings loadSettings();
Settings loadSettings(const std::string& path);
// False (and a log line) when the file could not be written.
bool saveSettings(const Settings& settings);
bool saveSettings(const Settings& settings, const std::string& path);

// This PC's link to an account: the keys `kavri-host --link` and `--unlink` change.
void copyAccountKeys(const Settings& from, Settings& to);

// The running host keeps the settings file to itself, so a link made from the command line reaches
// it as a request file in the private runtime folder (`runtimeDir`), account keys only.
std::string accountRequestPath(const std::string& runtimeDir);
bool writeAccountRequest(const std::string& runtimeDir, const Settings& keys);
// The keys of a request, which is removed; nothing when there is none.
std::optional<Settings> takeAccountRequest(const std::string& runtimeDir);

// The credential store of this user on this machine; "" on any failure.
std::string protectCredential(const std::string& clear);
std::string unprotectCredential(const std::string& protectedText);

// The link that opens this PC in the viewer page.
std::string viewerLink(const std::string& deviceId);

}  // namespace kavri_host
