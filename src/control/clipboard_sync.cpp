/*
 * Answers clipboard requests and reports changes through a Send callback. handle() routes a
 * request to getText() or setText(), which cut the text to kMaxBytes, and replies in JSON;
 * checkChange() compares sequence numbers to find changes made elsewhere. The caller keeps the
 * last number seen.
 */
#include "control/clipboard_sync.h"

#include "app/log.h"
#include "control/input_injector.h"
#include "control/utf16.h"

namespace kavri_host {
namespace {

// {"t":"clipboard","text":…} no longer than the channel takes, measured as the session writes it:
// the longest start of the text (whole characters) that fits.
nlohmann::json clipboardAnswer(const std::string& text) {
    const auto answer = [](const std::string& part) { return nlohmann::json{{"t", "clipboard"}, {"text", part}}; };
    const auto fits = [&](const std::string& part) {
        return answer(part).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <=
               ClipboardSync::kMaxMessageBytes;
    };
    if (fits(text)) return answer(text);
    // Searches by byte length, as JSON escaping makes the written size depend on the characters.
    // For 65536 bytes of plain letters the 27 bytes around the text leave room for 65509. Rounding
    // middle up matters: between 4 and 5 it tries 5, while trying 4 again would never end.
    std::size_t low = 0;
    std::size_t high = text.size();
    while (low < high) {
        const std::size_t middle = low + (high - low + 1) / 2;
        if (fits(cutUtf8(text, middle))) low = middle;
        else high = middle - 1;
    }
    return answer(cutUtf8(text, low));
}

}  // namespace

ClipboardSync::ClipboardSync(platform::Clipboard* clipboard) : clipboard_(clipboard) {}

std::string ClipboardSync::getText() {
    if (clipboard_ == nullptr) return {};
    // A few bytes past the limit show whether the character at the limit is whole.
    return cutUtf8(clipboard_->text(kMaxBytes + 4), kMaxBytes);
}

bool ClipboardSync::setText(const std::string& utf8) {
    if (clipboard_ == nullptr) return false;
    const std::string text = cutUtf8(utf8, kMaxBytes);
    if (!clipboard_->setText(text, kSetTimeout)) {
        logLine("clipboard: could not set it (another app has it open)");
        return false;
    }
    logLine("clipboard: set from the viewer (" + std::to_string(utf16Units(text).size()) + " chars)");
    return true;
}

void ClipboardSync::handle(const nlohmann::json& message, InputInjector* injector, const Send& send) {
    const auto type = message.find("t");
    if (type == message.end() || !type->is_string()) return;
    if (*type == "clipboard-get") {
        send(clipboardAnswer(getText()));
        return;
    }
    if (*type != "clipboard-set") return;
    const auto s = message.find("s");
    const auto paste = message.find("paste");
    // A member of the wrong type ends the message without an answer; a missing s sets empty text.
    if ((s != message.end() && !s->is_string()) || (paste != message.end() && !paste->is_boolean())) return;
    const bool ok = setText(s != message.end() ? s->get<std::string>() : std::string());
    // Pasting needs the new text in place, so it follows a successful set. The injector only
    // queues the keys, so the answer may leave first.
    if (ok && paste != message.end() && paste->get<bool>() && injector != nullptr)
        injector->handle({{"t", "combo"}, {"keys", {"ControlLeft", "KeyV"}}});
    send({{"t", "clipboard-set"}, {"ok", ok}});
}

void ClipboardSync::checkChange(uint32_t& lastSeen, bool controlAllowed, bool connected, const Send& send) {
    if (clipboard_ == nullptr) return;
    const uint32_t now = clipboard_->sequence();
    if (now == lastSeen) return;
    const bool firstLook = lastSeen == 0;
    // Remembered before the checks below, so a change seen while control is off or nobody is
    // connected is not reported later.
    lastSeen = now;
    if (firstLook || now == clipboard_->ownSequence()) return;
    if (controlAllowed && connected) send({{"t", "clipboard-changed"}});
}

}  // namespace kavri_host
