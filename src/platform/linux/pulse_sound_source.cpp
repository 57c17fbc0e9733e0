/*
 * Records what the PC plays, either the whole output or one process tree, from PulseAudio's
 * monitor sources. Opening runs in a fixed order: connect, subscribe to changes, list what is
 * there, add record streams. After that, callbacks fill each stream's samples, and read() mixes
 * and takes them. Whatever makes the recording stale sets changed_, which is never cleared, so
 * read() returns false from then on and a new source has to be opened. Where both locks are
 * needed, the loop's lock comes first and mutex_ inside it.
 */
#include "platform/sound_source.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kavri_host::platform {

namespace {

using namespace std::chrono_literals;

// Limits each single wait, not the whole open, which goes through several of them.
constexpr auto kOpenWait = 3s;
constexpr auto kWaitSlice = 50ms;  // how soon an open notices it is no longer wanted
constexpr int kAppRate = 48000;

// True when `pid` is `ancestor` or one of its descendants, by the parent links in /proc.
bool inProcessTree(int pid, int ancestor) {
    // With pid 300, its parent 200, that one's parent 100, and ancestor 100, the third pass
    // returns true. The limit on hops ends the walk even if process numbers are reused while it
    // reads. A pid of 0 never enters the loop and gives false.
    for (int hops = 0; pid > 0 && hops < 128; ++hops) {
        if (pid == ancestor) return true;
        if (pid == 1) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name may hold spaces and parentheses: the fields follow its last ')'.
        const auto close = text.rfind(')');
        // A process that has already ended leaves text empty and is treated as no match.
        if (close == std::string::npos) return false;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (!(rest >> state >> parent)) return false;
        pid = parent;
    }
    return false;
}

// Gives 0 for a stream that names no process or whose number cannot be parsed, and inProcessTree()
// answers false for 0.
int processOf(const pa_proplist* properties) {
    const char* text = properties != nullptr ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (text == nullptr) return 0;
    try {
        return std::stoi(text);
    } catch (...) {
        return 0;
    }
}

// One PulseAudio connection with its record streams. Callbacks run on the connection's own thread
// and hand samples and changes over under `mutex_`; the reader takes them without waiting.
class PulseSource final : public SoundSource {
public:
    explicit PulseSource(int target) : target_(target) {}
    ~PulseSource() override { close(); }
    PulseSource(const PulseSource&) = delete;
    PulseSource& operator=(const PulseSource&) = delete;

    // Subscribing comes before listing, so a sink that goes, or an app stream that starts, while
    // the lists are being read still counts as a change. After a failure the object may be half
    // built; close() handles each of those stages.
    bool open(const std::atomic<bool>& keepOpening) {
        if (!connect(keepOpening)) return false;
        if (!subscribe(keepOpening)) return false;
        return target_ == 0 ? openWholePc(keepOpening) : openApp(keepOpening);
    }

    SoundFormat format() const override { return format_; }

    // With nothing recorded, onPacket is not called and the result is still true. After a change
    // the samples just taken are discarded and the result is false.
    bool read(const std::function<void(const SoundPacket&)>& onPacket) override {
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            changed = changed_;
            mixed_.clear();
            for (auto& stream : streams_) {
                // Streams may hold different amounts, so the mix grows to the longest one. With
                // 960 and 480 samples it has 960, and the last 480 come from the first stream
                // alone.
                if (stream->samples.size() > mixed_.size()) mixed_.resize(stream->samples.size(), 0.0f);
                for (std::size_t i = 0; i < stream->samples.size(); ++i) mixed_[i] += stream->samples[i];
                stream->samples.clear();
            }
        }
        const auto channels = static_cast<std::size_t>(format_.channels);
        // Called with mutex_ released, so a slow receiver does not hold up the connection's
        // thread. The size is in frames: 960 samples in two channels are 480. The data lies in
        // mixed_ and lasts only until the next read().
        if (!mixed_.empty() && !changed)
            onPacket({reinterpret_cast<const uint8_t*>(mixed_.data()), mixed_.size() / channels, false});
        return !changed;
    }

private:
    // The callbacks get a pointer to this as their user data, so it must keep its address while
    // the stream lives. The owner's mutex_ guards state and samples.
    struct Stream {
        PulseSource* owner = nullptr;
        pa_stream* stream = nullptr;
        uint32_t sink = PA_INVALID_INDEX;
        uint32_t sinkInput = PA_INVALID_INDEX;
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        std::vector<float> samples;
    };
    struct SinkInput {
        uint32_t index;
        uint32_t sink;
    };
    struct Sink {
        uint32_t index;
        std::string name;
        std::string monitor;
        int rate;
        int channels;
    };

    // Waits, without the connection's lock, until `done` holds under `mutex_`.
    template <typename Done>
    bool waitFor(const std::atomic<bool>& keepOpening, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
        std::unique_lock lock(mutex_);
        // The condition is tested before the reasons to give up, so a wait that is already
        // satisfied succeeds even after a change or past the deadline. The wait is cut into slices
        // because a change of keepOpening does not signal wake_.
        while (!done()) {
            if (!keepOpening || changed_ || std::chrono::steady_clock::now() >= deadline) return false;
            wake_.wait_for(lock, kWaitSlice);
        }
        return true;
    }

    // Runs one request whose callbacks set queryDone_ at their end.
    template <typename Issue>
    bool query(const std::atomic<bool>& keepOpening, Issue issue) {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the request goes out, since its answer may come as soon as the loop's
            // lock is released. The flag is shared, so only one query can run at a time.
            queryDone_ = false;
        }
        pa_threaded_mainloop_lock(loop_);
        pa_operation* operation = issue();
        if (operation != nullptr) pa_operation_unref(operation);
        // The callbacks need this lock to run, so waiting for the answer while holding it would
        // only end in a timeout. Giving up the operation's reference above does not cancel the
        // request.
        pa_threaded_mainloop_unlock(loop_);
        return operation != nullptr && waitFor(keepOpening, [this] { return queryDone_; });
    }

    // Has to be the last step of a query's callback: query() may return as soon as the flag is
    // set, and its caller then reads the results.
    void finishQuery() {
        {
            std::lock_guard lock(mutex_);
            queryDone_ = true;
        }
        wake_.notify_all();
    }

    // Takes mutex_ itself, so it must not be called with that lock held.
    void markChanged() {
        {
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        wake_.notify_all();
    }

    bool connect(const std::atomic<bool>& keepOpening) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kavri Host");
        if (context_ == nullptr) return false;
        pa_context_set_state_callback(
            context_,
            [](pa_context* context, void* self) {
                auto* source = static_cast<PulseSource*>(self);
                const auto state = pa_context_get_state(context);
                {
                    std::lock_guard lock(source->mutex_);
                    source->contextState_ = state;
                    // A server that went away (or restarted) needs a fresh connection.
                    if (!PA_CONTEXT_IS_GOOD(state)) source->changed_ = true;
                }
                source->wake_.notify_all();
            },
            this);
        // The loop's thread does not run yet, so setting the callback and connecting need no lock,
        // and no change of state can be missed. With NOAUTOSPAWN a server that is not running
        // makes the open fail instead of being started.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        // Tells close() that there is a thread to stop.
        started_ = true;
        return waitFor(keepOpening, [this] { return contextState_ == PA_CONTEXT_READY; });
    }

    bool subscribe(const std::atomic<bool>& keepOpening) {
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t event, uint32_t index, void* self) {
                static_cast<PulseSource*>(self)->onEvent(event, index);
            },
            this);
        pa_threaded_mainloop_unlock(loop_);
        // Server events tell of a new default sink, sink events of one that was removed, and sink
        // input events of app streams that start or end.
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        return query(keepOpening, [&] {
            return pa_context_subscribe(
                context_, mask, [](pa_context*, int, void* self) { static_cast<PulseSource*>(self)->finishQuery(); },
                this);
        });
    }

    // On the connection's thread.
    void onEvent(pa_subscription_event_type_t event, uint32_t index) {
        // An event carries what it is about and what happened to it in one value; the two masks
        // take them apart.
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE && target_ == 0) {
            // The default sink may have changed: compare once the server says.
            pa_operation* operation = pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* source = static_cast<PulseSource*>(self);
                    if (info == nullptr || info->default_sink_name == nullptr) return;
                    bool moved = false;
                    {
                        std::lock_guard lock(source->mutex_);
                        moved = source->defaultSink_ != info->default_sink_name;
                    }
                    // Outside the block above, because markChanged() locks mutex_ again.
                    if (moved) source->markChanged();
                },
                this);
            if (operation != nullptr) pa_operation_unref(operation);
            return;
        }
        // Held through the request for a new sink input below as well. That is fine because the
        // answer comes later from the loop, when this lock is gone and the callback can take it.
        std::lock_guard lock(mutex_);
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            for (const auto& stream : streams_)
                if (stream->sink == index) changed_ = true;
            // The sink may go before its stream has been added, so the index noted by
            // openWholePc() is compared too.
            if (target_ == 0 && index == sinkIndex_) changed_ = true;
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && target_ != 0) {
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                for (const auto& stream : streams_)
                    if (stream->sinkInput == index) changed_ = true;
            } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
                pa_operation* operation = pa_context_get_sink_input_info(
                    context_, index,
                    [](pa_context*, const pa_sink_input_info* info, int, void* self) {
                        auto* source = static_cast<PulseSource*>(self);
                        // Only streams of the target's process tree matter. A new one is not added
                        // to the running recording; it makes the source stale, and the next open
                        // finds it in the list. The call that closes the answer has a null info
                        // and is passed over.
                        if (info != nullptr && inProcessTree(processOf(info->proplist), source->target_))
                            source->markChanged();
                    },
                    this);
                if (operation != nullptr) pa_operation_unref(operation);
            }
        }
        if (changed_) wake_.notify_all();
    }

    // Every sink with its monitor; false when the server did not answer.
    bool listSinks(const std::atomic<bool>& keepOpening, std::vector<Sink>& sinks) {
        const bool listed = query(keepOpening, [&] {
            return pa_context_get_sink_info_list(
                context_,
                [](pa_context*, const pa_sink_info* info, int end, void* self) {
                    auto* source = static_cast<PulseSource*>(self);
                    // Nonzero after the last sink and also on an error, so the query finishes in
                    // both cases instead of waiting for its deadline.
                    if (end) {
                        source->finishQuery();
                        return;
                    }
                    if (info == nullptr || info->monitor_source_name == nullptr || info->name == nullptr) return;
                    std::lock_guard lock(source->mutex_);
                    // info and its strings last only for this callback, so the names are copied
                    // into the entry.
                    source->sinks_.push_back({info->index, info->name, info->monitor_source_name,
                                              static_cast<int>(info->sample_spec.rate), info->sample_spec.channels});
                },
                this);
        });
        std::lock_guard lock(mutex_);
        sinks = sinks_;
        return listed;
    }

    bool openWholePc(const std::atomic<bool>& keepOpening) {
        const bool known = query(keepOpening, [&] {
            return pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* source = static_cast<PulseSource*>(self);
                    {
                        std::lock_guard lock(source->mutex_);
                        if (info != nullptr && info->default_sink_name != nullptr)
                            source->defaultSink_ = info->default_sink_name;
                    }
                    // Finished even when the server gave no name. The empty defaultSink_ then
                    // fails the open at once, without waiting out the deadline.
                    source->finishQuery();
                },
                this);
        });
        std::string sinkName;
        {
            std::lock_guard lock(mutex_);
            sinkName = defaultSink_;
        }
        std::vector<Sink> sinks;
        if (!known || sinkName.empty() || !listSinks(keepOpening, sinks)) return false;
        const auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const Sink& s) { return s.name == sinkName; });
        if (sink == sinks.end() || sink->rate <= 0) return false;
        {
            std::lock_guard lock(mutex_);
            sinkIndex_ = sink->index;
        }
        // The sink's own rate spares the server a resampling; more than two channels are mixed down by it.
        format_ = {sink->rate, sink->channels >= 2 ? 2 : 1, 32, true, false};
        // The monitor carries everything mixed into the sink, so no single sink input is chosen.
        // format_ has to be set by now, because addStream() asks the server for exactly that rate
        // and channel count. A six-channel sink at 44100 Hz is recorded as stereo at 44100 Hz, and
        // a mono sink stays mono.
        return addStream(keepOpening, sink->monitor, sink->index, PA_INVALID_INDEX);
    }

    bool openApp(const std::atomic<bool>& keepOpening) {
        // One rate and channel count for all of the app's streams, whatever their sinks use,
        // because read() adds them sample by sample.
        format_ = {kAppRate, 2, 32, true, true};
        const bool listed = query(keepOpening, [&] {
            return pa_context_get_sink_input_info_list(
                context_,
                [](pa_context*, const pa_sink_input_info* info, int end, void* self) {
                    auto* source = static_cast<PulseSource*>(self);
                    if (end) {
                        source->finishQuery();
                        return;
                    }
                    if (info == nullptr || !inProcessTree(processOf(info->proplist), source->target_)) return;
                    std::lock_guard lock(source->mutex_);
                    source->inputs_.push_back({info->index, info->sink});
                },
                this);
        });
        std::vector<Sink> sinks;
        if (!listed || !listSinks(keepOpening, sinks)) return false;
        std::vector<SinkInput> inputs;
        {
            std::lock_guard lock(mutex_);
            inputs = inputs_;
        }
        // No sound from the app yet is silence; its first stream makes the source open again.
        for (const auto& input : inputs) {
            const auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const Sink& s) { return s.index == input.sink; });
            // The sinks were listed after the inputs, so one may have gone in between. The open
            // fails then, rather than record only part of the app.
            if (sink == sinks.end()) return false;
            if (!addStream(keepOpening, sink->monitor, input.sink, input.index)) return false;
        }
        return true;
    }

    // A record stream from the monitor source `monitor`; only the sink input's sound when one is given.
    bool addStream(const std::atomic<bool>& keepOpening, const std::string& monitor, uint32_t sink, uint32_t sinkInput) {
        auto slot = std::make_unique<Stream>();
        slot->owner = this;
        slot->sink = sink;
        slot->sinkInput = sinkInput;
        Stream* stream = slot.get();
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format_.rate),
                                  static_cast<uint8_t>(format_.channels)};
        // At 48000 Hz stereo this is 384000 bytes, so maxlength becomes 76800 and fragsize 3840,
        // which is 10 ms of sound.
        const uint32_t bytesPerSecond = static_cast<uint32_t>(format_.rate * format_.channels) * 4;
        pa_buffer_attr buffer{};
        buffer.maxlength = bytesPerSecond / 5;  // the server keeps no more than 200 ms for us
        buffer.fragsize = bytesPerSecond / 100;
        // The value -1 leaves a field to the server; these three concern playback.
        buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<uint32_t>(-1);

        pa_threaded_mainloop_lock(loop_);
        stream->stream = pa_stream_new(context_, "PC sound", &spec, nullptr);
        bool connected = false;
        if (stream->stream != nullptr) {
            {
                std::lock_guard lock(mutex_);
                // The list owns the slot before a callback can reach it, and close() finds it
                // there if connecting fails. Only the unique_ptr moves when the vector grows, so
                // the pointer given to the callbacks stays good.
                streams_.push_back(std::move(slot));
            }
            pa_stream_set_state_callback(stream->stream, &PulseSource::onStreamState, stream);
            pa_stream_set_read_callback(stream->stream, &PulseSource::onReadable, stream);
            // Must come before the connect call, which is when the choice is sent to the server.
            if (sinkInput != PA_INVALID_INDEX) pa_stream_set_monitor_stream(stream->stream, sinkInput);
            // Never moved elsewhere: a vanished sink must end the recording, not move it to a microphone.
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
            connected = pa_stream_connect_record(stream->stream, monitor.c_str(), &buffer, flags) >= 0;
        }
        pa_threaded_mainloop_unlock(loop_);
        return connected && waitFor(keepOpening, [stream] { return stream->state == PA_STREAM_READY; });
    }

    static void onStreamState(pa_stream* handle, void* slot) {
        auto* stream = static_cast<Stream*>(slot);
        const auto state = pa_stream_get_state(handle);
        {
            std::lock_guard lock(stream->owner->mutex_);
            stream->state = state;
            // While a stream is still being opened this also ends its wait at once, because
            // waitFor() gives up on a change.
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) stream->owner->changed_ = true;
        }
        stream->owner->wake_.notify_all();
    }

    static void onReadable(pa_stream* handle, std::size_t, void* slot) {
        auto* stream = static_cast<Stream*>(slot);
        PulseSource& source = *stream->owner;
        // Counted in single samples: 48000 Hz in two channels gives 19200, which is 200 ms.
        // format_ is read without mutex_ because it is set before the stream is made and stays the
        // same afterwards.
        const std::size_t limit = static_cast<std::size_t>(source.format_.rate * source.format_.channels) / 5;
        while (pa_stream_readable_size(handle) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(handle, &data, &bytes) < 0) {
                source.markChanged();
                return;
            }
            // Nothing was buffered, so there is no fragment to drop either.
            if (bytes == 0) return;
            {
                std::lock_guard lock(source.mutex_);
                auto& samples = stream->samples;
                const std::size_t count = bytes / sizeof(float);
                const std::size_t at = samples.size();
                samples.resize(at + count, 0.0f);  // a hole (no data) is silence
                if (data != nullptr) std::memcpy(samples.data() + at, data, count * sizeof(float));
                // A reader that fell behind gets the newest 200 ms, whole frames only.
                if (samples.size() > limit) {
                    std::size_t drop = samples.size() - limit;
                    // At 48000 Hz stereo, 20160 waiting samples are 960 over the limit, and the
                    // oldest 960 go. Cutting within a frame would swap left and right for
                    // everything after it.
                    drop -= drop % static_cast<std::size_t>(source.format_.channels);
                    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
                }
            }
            // Needed after each fragment, holes included; without it the next peek would return
            // the same one again.
            pa_stream_drop(handle);
        }
    }

    void close() {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        for (auto& stream : streams_) {
            if (stream->stream == nullptr) continue;
            // Callbacks come off before the disconnect, whose change of state would otherwise call
            // into an object that is being destroyed.
            pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
            pa_stream_disconnect(stream->stream);
            pa_stream_unref(stream->stream);
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        // Stopping waits for the loop's thread, which needs the loop's lock to finish, so that
        // lock is released first. The loop can be freed only after its thread has ended.
        if (started_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // 0 stands for the whole PC; another value is the process whose tree is recorded.
    const int target_;
    SoundFormat format_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    std::vector<float> mixed_;  // the reader's

    // Guards the fields below while callbacks can run, together with the state and samples of each
    // stream.
    std::mutex mutex_;
    std::condition_variable wake_;
    pa_context_state_t contextState_ = PA_CONTEXT_UNCONNECTED;
    bool changed_ = false;
    bool queryDone_ = false;
    std::string defaultSink_;
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    std::vector<SinkInput> inputs_;
    std::vector<Sink> sinks_;
    std::vector<std::unique_ptr<Stream>> streams_;
};

class PulseSoundSourceFactory final : public SoundSourceFactory {
public:
    // Blocks the caller until the source is ready, fails or is no longer wanted. On failure the
    // result is null, and the source's destructor undoes whatever had been set up.
    std::unique_ptr<SoundSource> open(int targetProcess, const std::atomic<bool>& keepOpening) override {
        auto source = std::make_unique<PulseSource>(targetProcess);
        if (!source->open(keepOpening)) return nullptr;
        return source;
    }
};

}  // namespace

std::shared_ptr<SoundSourceFactory> makePulseSoundSourceFactory() { return std::make_shared<PulseSoundSourceFactory>(); }

}  // namespace kavri_host::platform
