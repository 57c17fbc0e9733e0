/*
 * Turns the host's snapshot and the tray's state into what the user sees: status lines, the icon
 * number, QR rows and the JSON the pages draw from. stateMessage joins these parts, taking its
 * line from statusText and its nested objects from small helpers. Nothing is kept between calls,
 * so a result depends only on the arguments.
 */
#include "tray/status_model.h"

#include <qrcodegen/qrcodegen.hpp>

#include <cmath>

namespace kavri_host::tray {

std::string viewerName(const HostStatus& status) {
    return status.viewerDevice.empty() ? "Your phone" : status.viewerDevice;
}

// The order of the tests decides. A hint wins only while the host is down, so an old one cannot
// hide a live share. Controlled comes before connected, which would otherwise answer first when
// both are set. A host running without sharing still reads "Not sharing".
std::string statusText(const HostStatus& status, bool sharing, const std::string& hint, const std::string& shareName) {
    if (!status.running && !hint.empty()) return hint;
    if (sharing && status.running) {
        if (status.controlled) return viewerName(status) + " is controlling " + shareName;
        if (status.connected) return viewerName(status) + " is viewing " + shareName;
        return "Sharing " + shareName + ". Waiting for your phone";
    }
    if (sharing) return "Connection lost. Trying again…";
    return "Not sharing";
}

int iconIndex(const HostStatus& status) {
    if (!status.running) return kIconIdle;
    if (status.controlled) return kIconControlled;
    if (status.connected) return kIconConnected;
    return kIconRunning;
}

std::string fileSentText(const std::string& name, bool ok, const std::string& reason) {
    return ok ? "Sent " + name + " to the phone" : name + " did not reach the phone (" + reason + ")";
}

std::string cutCodePoints(std::string_view utf8, std::size_t maxCodePoints) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < utf8.size() && count < maxCodePoints; ++count) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110
        // four, and anything else counts as one. For "aé€" (1+2+3 bytes) and a limit of 2, at ends
        // at 3 and "aé" is returned.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut short or with a stray byte inside counts its lead byte alone.
        for (std::size_t i = 1; i < length; ++i) {
            // The size test has to come before the read. The bytes E2 82 61 count as three: E2
            // fails at its third byte, then 82 and 61 stand alone.
            if (at + i >= utf8.size() || (static_cast<unsigned char>(utf8[at + i]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        at += length;
    }
    return std::string(utf8.substr(0, at));
}

std::vector<std::string> qrRows(const std::string& text) {
    std::vector<std::string> rows;
    if (text.empty()) return rows;
    try {
        // The size is the side of the square, so a size of 21 gives 21 rows of 21 characters.
        const auto code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
        const int size = code.getSize();
        rows.reserve(static_cast<std::size_t>(size));
        for (int y = 0; y < size; ++y) {
            std::string row(static_cast<std::size_t>(size), '0');
            for (int x = 0; x < size; ++x)
                if (code.getModule(x, y)) row[static_cast<std::size_t>(x)] = '1';
            rows.push_back(std::move(row));
        }
    } catch (const std::exception&) {
        // data_too_long: the page shows the link without a code.
        rows.clear();
    }
    return rows;
}

namespace {

bool sourceChosen(const Settings& settings) { return settings.shareScreen || !settings.windowTitle.empty(); }

nlohmann::json shareMember(const TrayState& tray, const HostStatus& status) {
    std::string name = status.shareName;
    if (name.empty()) name = tray.shareName;
    if (name.empty()) name = tray.settings.windowTitle;
    return {{"screen", tray.settings.shareScreen}, {"minimized", status.minimized}, {"name", name}};
}

// A missing name is filled in only while a phone is connected and otherwise stays empty. A rate of
// 29.5 is sent as 30, one of 29.4 as 29.
nlohmann::json viewerMember(const HostStatus& status) {
    std::string device = status.viewerDevice;
    if (device.empty() && status.connected) device = "Your phone";
    // Half up, also for the odd negative value a broken counter might give.
    const auto fps = static_cast<int64_t>(std::floor(status.fps + 0.5));
    return {{"device", device}, {"path", status.path}, {"rttMs", status.rttMs}, {"fps", fps}};
}

// "linked" follows deviceInUse, not the saved id, so an id whose credential cannot be unprotected
// shows as not linked. The sign-in url is left out; openSignInPage opens it from the tray.
nlohmann::json accountMember(const TrayState& tray) {
    const Settings& settings = tray.settings;
    return {{"linked", tray.deviceInUse},
            {"name", settings.accountName},
            {"pc", settings.deviceName.empty() ? tray.computerName : settings.deviceName},
            {"pcDefault", tray.computerName},
            {"busy", !tray.signIn.method.empty()},
            {"method", tray.signIn.method},
            {"code", tray.signIn.code},
            {"error", tray.signIn.error}};
}

}  // namespace

nlohmann::json stateMessage(const TrayState& tray, const HostStatus& status) {
    const Settings& settings = tray.settings;
    // Made as an array so that an empty list is sent as [] and not as null; the loop walks
    // backwards to put the newest event first.
    nlohmann::json events = nlohmann::json::array();
    for (auto it = tray.events.rbegin(); it != tray.events.rend(); ++it)
        events.push_back({{"time", it->time}, {"text", it->text}});
    nlohmann::json phones = nlohmann::json::array();
    for (const auto& [device, seen] : tray.phones) phones.push_back({{"device", device}, {"seen", seen}});
    // The hint goes out twice: in statusText only while the host is down, in "problem" whenever it
    // is set. Without a device, link and qr are sent empty whatever the tray holds.
    nlohmann::json message = {
        {"type", "state"},
        {"firstRun", !(sourceChosen(settings) && tray.deviceInUse)},
        {"sharing", tray.sharing},
        {"running", status.running},
        {"connected", status.connected},
        {"controlled", status.controlled},
        {"statusText", statusText(status, tray.sharing, tray.hint, tray.shareName)},
        {"problem", tray.hint},
        {"share", shareMember(tray, status)},
        {"viewer", viewerMember(status)},
        {"allowControl", settings.allowControl},
        {"account", accountMember(tray)},
        {"autostart", tray.autostart},
        {"keepAwake", settings.keepAwake},
        {"notifyConnect", settings.notifyConnect},
        {"link", tray.deviceInUse ? tray.link : std::string()},
        {"qr", tray.deviceInUse ? tray.qr : std::vector<std::string>()},
        {"events", std::move(events)},
        {"phones", std::move(phones)},
        // A power action the phone set a timer for; the pages offer to cancel it.
        {"power", {{"pending", status.powerPending}, {"secondsLeft", status.powerSecondsLeft}}},
    };
    return message;
}

}  // namespace kavri_host::tray
