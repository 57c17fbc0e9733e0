#pragma once

#include "host/power_timer.h"
#include "platform/pc_actions.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kavri_host {

class ShareSources;

// The phone's direct requests to this PC: power, links, closing windows and the speaker volume.
// Not owning; a null part answers as a PC without it would.
struct PcActionParts {
    PowerTimer* power = nullptr;
    platform::LinkOpener* links = nullptr;
    platform::WindowCloser* windows = nullptr;
    platform::SpeakerVolume* volume = nullptr;
    ShareSources* sources = nullptr;  // turns the phone's window ids into windows
};

class PcActions {
public:
    // An action this PC has no part for.
    static constexpr const char* kCannotDo = "This PC cannot do that.";

    explicit PcActions(PcActionParts parts) : parts_(parts) {}

    static bool handles(const std::string& type);
    // The action reply to `message` of type `type`: `t`, `ok`, `error` and the action's members.
    nlohmann::json handle(const std::string& type, const nlohmann::json& message);

    // Links the PC hands to its browser: http or https only, nothing a command line could split.
    static bool isWebLink(const std::string& url);

private:
    void power(const nlohmann::json& message, nlohmann::json& reply);
    void openUrl(const nlohmann::json& message, nlohmann::json& reply);
    void closeWindow(const nlohmann::json& message, nlohmann::json& reply);
    void volume(const nlohmann::json& message, nlohmann::json& reply);

    PcActionParts parts_;
};

}  // namespace kavri_host
