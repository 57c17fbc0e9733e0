// The peer library's own data channel ceiling: two webrtcbins in this process, joined on loopback,
// one sending 64 MiB of binary messages to the other with at most 1 MiB queued, as the host's file
// sender does. No browser takes part, so this is the most any file transfer through this GStreamer
// can reach on this machine; bench/files/run measures the real thing against Chromium.
// Run: build/bench/files/files_peer_library_bench

#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kTotalBytes = 64ull << 20;
// Sending pauses while more than this is queued, so memory stays bounded and the channel still has
// data to send.
constexpr guint64 kMaxQueued = 1 << 20;
constexpr auto kOpenWait = std::chrono::seconds(20);
constexpr auto kDrainWait = std::chrono::seconds(120);

// Two peers of one pipeline: `offerer` opens the channel, `answerer` counts what arrives.
class PeerPair {
public:
    // Wires both peers together and starts the negotiation, which then continues in callbacks; the
    // channel is not open yet on return, so waitOpen() must come before send(). Handlers are
    // attached before the pipeline plays, so no candidate or open event is missed.
    PeerPair() {
        pipeline_ = gst_pipeline_new(nullptr);
        offerer_ = gst_element_factory_make("webrtcbin", nullptr);
        answerer_ = gst_element_factory_make("webrtcbin", nullptr);
        // The bin takes over the elements' floating references, so the destructor releases only
        // the pipeline.
        gst_bin_add_many(GST_BIN(pipeline_), offerer_, answerer_, nullptr);
        for (GstElement* peer : {offerer_, answerer_}) gst_util_set_object_arg(G_OBJECT(peer), "bundle-policy", "max-bundle");
        // Each peer's ICE candidates go straight to the other by a signal, in place of a
        // signalling server. The plus sign turns the lambda into the plain function pointer
        // G_CALLBACK needs.
        g_signal_connect(offerer_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint line, gchar* candidate, gpointer self) {
            g_signal_emit_by_name(static_cast<PeerPair*>(self)->answerer_, "add-ice-candidate", line, candidate);
        }), this);
        g_signal_connect(answerer_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint line, gchar* candidate, gpointer self) {
            g_signal_emit_by_name(static_cast<PeerPair*>(self)->offerer_, "add-ice-candidate", line, candidate);
        }), this);
        // The answerer does not create a channel; it is handed its end here, and only then can the
        // message handler be attached.
        g_signal_connect(answerer_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
            g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
                static_cast<PeerPair*>(self)->arrived(bytes != nullptr ? g_bytes_get_size(bytes) : 0);
            }), self);
        }), this);
        // webrtcbin is still closed in the NULL state, so it must reach READY before a channel can
        // be created.
        gst_element_set_state(pipeline_, GST_STATE_READY);
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        // Created before the offer, so that the offer describes a data channel. The reference
        // returned here is released in the destructor.
        g_signal_emit_by_name(offerer_, "create-data-channel", "bench", options, &channel_);
        gst_structure_free(options);
        g_signal_connect(channel_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
            static_cast<PeerPair*>(self)->arrived(0, true);
        }), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        g_signal_emit_by_name(offerer_, "create-offer", nullptr, gst_promise_new_with_change_func(onOffer, this, nullptr));
    }

    ~PeerPair() {
        // The elements are shut down before the references go, since their callbacks carry a
        // pointer to this object.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (channel_ != nullptr) g_object_unref(channel_);
        gst_object_unref(pipeline_);
    }

    bool waitOpen() {
        std::unique_lock lock(mutex_);
        // Checks the flag first, so a channel that opened before this call is not waited for.
        return wake_.wait_for(lock, kOpenWait, [&] { return open_; });
    }

    // Sends `total` bytes in messages of `piece` bytes; true once all of them arrived.
    bool send(uint64_t total, std::size_t piece) {
        // The count runs on through all iterations of one pair, so the goal is set relative to it.
        const uint64_t before = received();
        std::vector<uint8_t> data(piece, 0x5a);
        for (uint64_t sent = 0; sent < total; sent += piece) {
            while (queued() > kMaxQueued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Copies the data, so the buffer can be reused; our reference is dropped whether or
            // not the send worked.
            GBytes* bytes = g_bytes_new(data.data(), piece);
            const bool ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, nullptr);
            g_bytes_unref(bytes);
            if (!ok) return false;
        }
        // Every message is full size, so the total rounds up to whole messages. For 64 MiB in
        // pieces of 16392 bytes the remainder is 16, so 4095 messages are sent and 67125240 bytes
        // must arrive.
        const uint64_t goal = before + total - total % piece + (total % piece != 0 ? piece : 0);
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, kDrainWait, [&] { return received_ >= goal; });
    }

private:
    // Takes the description a promise replied with as `from`'s own and `to`'s remote one.
    static void exchange(GstPromise* promise, const char* field, GstElement* from, GstElement* to) {
        GstWebRTCSessionDescription* description = nullptr;
        // Gives us a copy of the description, so the promise can be released before it is used.
        gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        gst_promise_unref(promise);
        g_signal_emit_by_name(from, "set-local-description", description, nullptr);
        g_signal_emit_by_name(to, "set-remote-description", description, nullptr);
        gst_webrtc_session_description_free(description);
    }

    static void onOffer(GstPromise* promise, gpointer data) {
        auto* self = static_cast<PeerPair*>(data);
        exchange(promise, "offer", self->offerer_, self->answerer_);
        // Asked for only after the offer has been passed on, as an answer needs a remote
        // description to respond to.
        g_signal_emit_by_name(self->answerer_, "create-answer", nullptr, gst_promise_new_with_change_func(onAnswer, self, nullptr));
    }

    static void onAnswer(GstPromise* promise, gpointer data) {
        auto* self = static_cast<PeerPair*>(data);
        // The same exchange with the roles swapped; it completes the negotiation, and the channel
        // can then open.
        exchange(promise, "answer", self->answerer_, self->offerer_);
    }

    // Called from GStreamer's threads for both events: a message adds its bytes, the open event
    // adds 0 and sets the flag, which is never cleared again. Waking all waiters makes waitOpen()
    // or send() check its condition anew.
    void arrived(std::size_t bytes, bool opened = false) {
        {
            std::lock_guard lock(mutex_);
            received_ += bytes;
            open_ = open_ || opened;
        }
        wake_.notify_all();
    }

    uint64_t received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Bytes handed to the channel that it has not sent yet; send() polls this to pace itself.
    guint64 queued() const {
        guint64 amount = 0;
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
        return amount;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* offerer_ = nullptr;
    GstElement* answerer_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    uint64_t received_ = 0;
};

// Argument: the message size (8 bytes of transfer id included).
void BM_DataChannelThroughput(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    // Set up once outside the timed loop, so negotiation does not count towards the throughput.
    PeerPair pair;
    if (!pair.waitOpen()) {
        state.SkipWithError("the data channel did not open");
        return;
    }
    for (auto _ : state) {
        if (!pair.send(kTotalBytes, static_cast<std::size_t>(state.range(0)))) {
            state.SkipWithError("the messages did not all arrive");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
// Messages of 16392 and 65528 bytes, two transfers of 64 MiB each. Real time matters because the
// sending thread mostly sleeps or waits while GStreamer's threads do the work.
BENCHMARK(BM_DataChannelThroughput)->Arg(8 + 16384)->Arg(8 + 65520)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
