#pragma once

#include "platform/clipboard.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace kavri_host {

class InputInjector;

// Clipboard text between the phone and the PC: read, set (and paste), and word of changes.
class ClipboardSync {
public:
    using Send = std::function<bool(const nlohmann::json&)>;

    static constexpr std::size_t kMaxBytes = 65536;
    static constexpr auto kSetTimeout = std::chrono::milliseconds(2000);
    // The control channel refuses a longer message when neither peer asks for more, and the
    // answer would then be lost: its text is cut further until the whole message fits.
    static constexpr std::size_t kMaxMessageBytes = 65536;

    // Without a clipboard (no display), reads are empty and sets fail.
    explicit ClipboardSync(platform::Clipboard* clipboard);

    std::string getText();
    bool setText(const std::string& utf8);

    // "clipboard-get" and "clipboard-set" (pasting with Ctrl+V through the injector when asked);
    // both answer through send.
    void handle(const nlohmann::json& message, InputInjector* injector, const Send& send);

    // On every status tick: tells a connected phone about a change made by another program while
    // control is allowed. lastSeen is the run's memory, 0 at its start.
    void checkChange(uint32_t& lastSeen, bool controlAllowed, bool connected, const Send& send);

private:
    platform::Clipboard* clipboard_;
};

}  // namespace kavri_host
