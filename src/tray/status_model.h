#pragma once

#include "app/settings.h"
#include "host/host_status.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavri_host::tray {

// Tray icon states, in the order of the icon images.
enum IconIndex { kIconIdle = 0, kIconRunning = 1, kIconConnected = 2, kIconControlled = 3 };

struct TrayEvent {
    std::string time;  // local "%H:%M"
    std::string text;
};

// The sign-in the settings page follows while it runs.
struct SignInState {
    std::string method;  // "google", "password" or empty
    std::string url;
    std::string code;
    std::string error;
};

// Everything of the tray that the pages see, besides the host's snapshot.
struct TrayState {
    Settings settings;
    bool deviceInUse = false;
    bool sharing = false;
    std::string hint;
    std::string shareName;
    std::deque<TrayEvent> events;  // oldest first
    std::map<std::string, std::string> phones;
    SignInState signIn;
    bool autostart = false;
    std::string link;
    std::vector<std::string> qr;
    std::string computerName;
};

// The line under the tray icon and on the pages.
std::string statusText(const HostStatus& status, bool sharing, const std::string& hint, const std::string& shareName);
int iconIndex(const HostStatus& status);
// The viewer's name for texts: "Your phone" when the host does not know it.
std::string viewerName(const HostStatus& status);

// The event when a file sent to the phone ended.
std::string fileSentText(const std::string& name, bool ok, const std::string& reason);

// At most `maxCodePoints` code points, never splitting one (invalid bytes count as one each).
std::string cutCodePoints(std::string_view utf8, std::size_t maxCodePoints);

// The QR Code of `text`, one string per module row, "1" dark and "0" light, no quiet zone; empty for
// an empty text or one too long for any QR Code.
std::vector<std::string> qrRows(const std::string& text);

// The "state" message the pages redraw from.
nlohmann::json stateMessage(const TrayState& tray, const HostStatus& status);

}  // namespace kavri_host::tray
