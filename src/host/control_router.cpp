/*
 * Sorts each message from the phone and passes it to the part that handles it. File envelopes are
 * recognised first, by their own key; then come the named types, and whatever is left goes to the
 * input injector. The control setting is read once per message, and each branch decides what "off"
 * means: dropped, answered with a refusal, or served anyway. The parts are looked up through a
 * reference on every call and may be null, so the router can be built before they are.
 */
#include "host/control_router.h"
#include "host/pc_actions.h"
#include "host/screen_marks.h"
#include "host/sound_slot.h"

#include "app/log.h"
#include "control/clipboard_sync.h"
#include "control/input_injector.h"
#include "files/file_receiver.h"
#include "files/file_sender.h"
#include "files/folder_browser.h"
#include "media/share_sources.h"
#include "media/video_pipeline.h"
#include "platform/paths.h"

#include <array>
#include <string_view>

namespace kavri_host {
namespace {

// Types that get a reply even when nothing can be done. One listed here that no part handles is
// answered with kCannotDo.
constexpr std::array<std::string_view, 6> kActions = {"power", "open-url", "close-window", "volume", "files-ls", "files-get"};

bool isAction(const std::string& type) {
    for (const auto action : kActions)
        if (type == action) return true;
    return false;
}

}  // namespace

std::string pcDisplayName() {
    const std::string name = platform::hostName();
    return name.empty() ? "This PC" : name;
}

ControlRouter::ControlRouter(const HostParts& parts, const std::atomic<bool>& controlAllowed, Send send,
                             std::function<std::string()> shareName, std::function<std::string()> pcName,
                             std::function<void(const ShareTarget&)> pick)
    : parts_(parts),
      controlAllowed_(controlAllowed),
      send_(std::move(send)),
      shareName_(std::move(shareName)),
      pcName_(std::move(pcName)),
      pick_(std::move(pick)) {}

void ControlRouter::route(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const bool allowed = controlAllowed_.load();
    // File transfers carry their own envelope; their parts decide what control allows.
    if (message.contains("__mpFile")) {
        // "done" answers a file this PC sent. Any other phase, or none, belongs to a file the
        // phone is sending.
        const auto phase = message.find("phase");
        if (phase != message.end() && phase->is_string() && *phase == "done") {
            if (parts_.fileSender != nullptr) parts_.fileSender->answer(message);
        } else if (parts_.fileReceiver != nullptr) {
            parts_.fileReceiver->handleEnvelope(message, allowed);
        }
        return;
    }
    const auto typeMember = message.find("t");
    // A missing or non-string type becomes empty text, matches no branch below and ends at the
    // injector.
    const std::string type =
        typeMember != message.end() && typeMember->is_string() ? typeMember->get<std::string>() : std::string();

    if (type == "quality") {
        if (parts_.pipeline == nullptr) return;
        const auto level = message.find("level");
        parts_.pipeline->applyQualityLevel(level != message.end() && level->is_string() ? level->get<std::string>()
                                                                                         : std::string());
        return;
    }
    if (type == "clipboard-get" || type == "clipboard-set") {
        // Taken and dropped without an answer while control is off.
        if (allowed && parts_.clipboard != nullptr) parts_.clipboard->handle(message, parts_.injector, send_);
        return;
    }
    if (type == "sound") {
        // Hearing the PC is not control of it: a muted phone saves the PC the sending either way.
        const auto on = message.find("on");
        // Without "on" the sound is switched on; a value that is not a boolean drops the message.
        if (on != message.end() && !on->is_boolean()) return;
        if (parts_.sound != nullptr) parts_.sound->setSoundOn(on == message.end() || on->get<bool>());
        return;
    }
    // True for its three types even when nothing was done, which keeps them from falling through
    // to the injector.
    if (routeSource(type, message, allowed)) return;
    if (type == "file-show") {
        const auto name = message.find("name");
        if (allowed && parts_.fileReceiver != nullptr && name != message.end() && name->is_string())
            parts_.fileReceiver->showFile(name->get<std::string>());
        return;
    }
    if (type == "mark") {
        // Marks have no answer: while control is off they are dropped.
        if (allowed && parts_.marks != nullptr) parts_.marks->handle(message);
        return;
    }
    // The order matters: the control setting is tested before any part is asked, and the folders
    // get a files request only when PcActions does not claim it.
    if (isAction(type)) {
        // The phone always gets an answer, or it would wait for one forever.
        if (!allowed) send_({{"t", type}, {"ok", false}, {"error", kControlOff}});
        else if (parts_.actions != nullptr && PcActions::handles(type)) send_(parts_.actions->handle(type, message));
        else if (parts_.folders != nullptr && (type == "files-ls" || type == "files-get")) send_(routeFiles(type, message));
        else send_({{"t", type}, {"ok", false}, {"error", PcActions::kCannotDo}});
        return;
    }
    if (parts_.injector == nullptr) return;
    // "release-all" passes even with control off, so that the phone can still let go of what it
    // holds. Other input goes to refuse() instead.
    if (allowed || type == "release-all") parts_.injector->handle(message);
    else parts_.injector->refuse(message);
}

bool ControlRouter::routeSource(const std::string& type, const nlohmann::json& message, bool allowed) {
    if (type != "windows" && type != "pick" && type != "restore") return false;
    // Choosing what the PC shows is control of the PC.
    if (!allowed || parts_.sources == nullptr) return true;
    if (type == "windows") {
        parts_.sources->listForViewer(send_);
    } else if (type == "pick") {
        const auto id = message.find("id");
        if (id == message.end() || !id->is_string()) return true;
        // An id that no longer resolves to a source is ignored, and so is a pick when no pick
        // function was given.
        if (const auto target = parts_.sources->resolve(id->get<std::string>()); target && pick_) pick_(*target);
    } else {
        parts_.sources->restore();
    }
    return true;
}

nlohmann::json ControlRouter::routeFiles(const std::string& type, const nlohmann::json& message) {
    const auto path = message.find("path");
    // A missing or non-string path is passed on as empty text; the folder browser decides what
    // that means.
    const std::string text = path != message.end() && path->is_string() ? path->get<std::string>() : std::string();
    return type == "files-ls" ? parts_.folders->list(text) : parts_.folders->get(text);
}

void ControlRouter::onControlOpen() {
    logLine("session: control open");
    // The share name is asked for at this moment, so a phone that connects late still learns the
    // current source.
    send_({{"t", "info"}, {"control", controlAllowed_.load()}, {"pc", pcName_()}, {"source", shareName_()}});
}

}  // namespace kavri_host
