/*
 * Reads and changes the volume and mute state of PulseAudio's default sink. Each request builds
 * its own PulseConversation, which connects, looks up the sink's name and then its state, sends at
 * most one change and disconnects when destroyed. PulseAudio answers through callbacks that run
 * only while the mainloop is iterated, so finish() turns the loop until an operation ends and
 * makes the asynchronous calls blocking. Callers check ready() and then Sink::found before they
 * send a change or return a value.
 */
#include "platform/pc_actions.h"

#include <pulse/pulseaudio.h>

#include <string>

namespace kavri_host::platform {
namespace {

// One blocking conversation with the sound server on its own connection: volume requests are
// rare, and a fresh connection always finds the current default sink.
class PulseConversation {
public:
    // Any failure returns early with ready_ still false; the destructor releases whatever was
    // created by then.
    PulseConversation() {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Kavri Host volume");
        if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                ready_ = true;
                return;
            }
            // Connecting only starts above, so the loop has to turn until the state settles.
            // Failed and terminated states are not good ones and end the wait; the argument 1
            // sleeps until there is an event.
            if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
        }
    }
    ~PulseConversation() {
        // The context works through the loop's API, so it has to go before the loop.
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }
    PulseConversation(const PulseConversation&) = delete;
    PulseConversation& operator=(const PulseConversation&) = delete;

    bool ready() const { return ready_; }
    pa_context* context() const { return context_; }

    // Runs the loop until `operation` ends; false when it could not start or the connection broke.
    bool finish(pa_operation* operation) {
        if (operation == nullptr) return false;
        bool ok = true;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                ok = false;
                break;
            }
        pa_operation_unref(operation);
        return ok;
    }

    // The default sink's name, volume and mute state.
    struct Sink {
        std::string name;
        pa_cvolume volume{};
        bool muted = false;
        bool found = false;
    };
    Sink defaultSink() {
        Sink sink;
        // PulseAudio reports the default sink only by name, so its volume takes a second query.
        if (!finish(pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* user) {
                    if (info != nullptr && info->default_sink_name != nullptr)
                        static_cast<Sink*>(user)->name = info->default_sink_name;
                },
                &sink)) ||
            sink.name.empty())
            return sink;
        finish(pa_context_get_sink_info_by_name(
            context_, sink.name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                // The callback runs once for the sink and again with eol set to mark the end of
                // the list. A failed lookup brings no info, so found stays false.
                if (eol != 0 || info == nullptr) return;
                auto* found = static_cast<Sink*>(user);
                found->volume = info->volume;
                found->muted = info->mute != 0;
                found->found = true;
            },
            &sink));
        return sink;
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
};

void noteSuccess(pa_context*, int success, void* user) { *static_cast<bool*>(user) = success != 0; }

class PulseSpeakerVolume : public SpeakerVolume {
public:
    std::optional<State> read() override {
        PulseConversation pulse;
        if (!pulse.ready()) return std::nullopt;
        const auto sink = pulse.defaultSink();
        if (!sink.found) return std::nullopt;
        // PA_VOLUME_NORM is 100%, or 65536, so a loudest channel at 32768 gives 0.5. An amplified
        // sink gives more than 1.0.
        return State{static_cast<double>(pa_cvolume_max(&sink.volume)) / PA_VOLUME_NORM, sink.muted};
    }
    bool setLevel(double level) override {
        PulseConversation pulse;
        if (!pulse.ready()) return false;
        auto sink = pulse.defaultSink();
        if (!sink.found) return false;
        // Scaling keeps the channels' balance: the loudest channel gets the new level.
        pa_cvolume_scale(&sink.volume, static_cast<pa_volume_t>(level * PA_VOLUME_NORM + 0.5));
        bool success = false;
        // finish() only tells that the operation ended; success carries the server's answer, so
        // both must be true.
        return pulse.finish(pa_context_set_sink_volume_by_name(pulse.context(), sink.name.c_str(), &sink.volume,
                                                              noteSuccess, &success)) &&
               success;
    }
    bool setMuted(bool muted) override {
        PulseConversation pulse;
        if (!pulse.ready()) return false;
        const auto sink = pulse.defaultSink();
        if (!sink.found) return false;
        bool success = false;
        return pulse.finish(pa_context_set_sink_mute_by_name(pulse.context(), sink.name.c_str(), muted ? 1 : 0,
                                                            noteSuccess, &success)) &&
               success;
    }
};

}  // namespace

std::unique_ptr<SpeakerVolume> makePulseSpeakerVolume() { return std::make_unique<PulseSpeakerVolume>(); }

}  // namespace kavri_host::platform
