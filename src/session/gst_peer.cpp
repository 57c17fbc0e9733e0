/*
 * Starts and tears down a webrtcbin peer, and provides the factory that makes such peers. start()
 * builds the pipeline, connects the watchers, opens the control channel and then starts playing;
 * close() undoes this in an order that lets running callbacks and senders finish first. Events for
 * the owner go through emit() to the one event thread that the factory's peers share.
 */
#include "session/gst_peer.h"

#include "app/log.h"
#include "session/gst_peer_impl.h"

#include <gst/app/gstappsrc.h>

namespace kavri_host {
namespace gst_peer_detail {
namespace {

constexpr auto kChannelCloseWait = std::chrono::milliseconds(500);

}  // namespace

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The work holds the gate rather than the peer, so it can still run after the peer is gone.
// Calling under the gate's mutex means that once close() has set closed, no callback is running
// and none will start.
void GstPeer::emit(std::function<void(const PeerEvents&)> call) {
    thread_->post([gate = gate_, call = std::move(call)] {
        std::lock_guard lock(gate->mutex);
        if (!gate->closed) call(gate->events);
    });
}

bool GstPeer::start(const PeerSetup& setup) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
        logLine("session: missing GStreamer element webrtcbin");
        // Not yet in the bin, the element has no other owner and is released here. After
        // gst_bin_add the pipeline owns it, so close() only clears the pointer.
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        return false;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    link_->peer = this;
    videoSsrc_ = setup.videoSsrc;

    configureIce(setup.ice);
    keepRetransmissionHistory();
    watchReceiverReports();
    if (!addTrack(setup, true) || !addTrack(setup, false)) {
        logLine("session: could not set up the media tracks");
        return false;
    }
    watchConnectionState();
    watchCandidates();

    GstBus* bus = gst_element_get_bus(pipeline_);
    // The bus holds its own link reference, given back through releaseLinkRef when the handler is
    // replaced.
    gst_bus_set_sync_handler(bus, &GstPeer::onBusMessage, newLinkRef(), releaseLinkRef);
    gst_object_unref(bus);

    // webrtcbin accepts a data channel only once it has left the NULL state, so the pipeline goes
    // to READY first and plays after the channel exists.
    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) return false;
    if (!openControlChannel()) return false;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        logLine("session: the peer pipeline did not start");
        return false;
    }
    // The weak pointer keeps the tick from holding the peer alive; once the peer is gone the tick
    // returns false and is removed.
    thread_->addTick([weak = weak_from_this()] {
        auto peer = weak.lock();
        return peer && peer->tick();
    });
    return true;
}

void GstPeer::close() {
    {
        std::lock_guard lock(closeMutex_);
        if (closed_) return;
        closed_ = true;
    }
    // Set before the channel is closed, so that its on-close handler does not report our own close
    // as a lost channel.
    closing_.store(true);
    {
        std::lock_guard lock(gate_->mutex);  // waits for a callback running on the event thread
        gate_->closed = true;
        gate_->events = {};
    }
    mediaOpen_.store(false);
    if (channel_ != nullptr) {
        const bool wasOpen = controlOpen_.exchange(false);
        gst_webrtc_data_channel_close(channel_);
        if (wasOpen) {
            std::unique_lock lock(closeMutex_);
            // Gives the close up to 500 ms to complete before the pipeline stops. The predicate
            // also covers an on-close that came before the wait began.
            channelClosed_.wait_for(lock, kChannelCloseWait, [&] { return channelCloseSeen_; });
        }
    }
    // Waits for senders that hold this lock shared; later ones find channel_ null.
    std::unique_lock teardown(elements_);
    for (Track* track : {&video_, &audio_})
        if (track->source != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(track->source));
    {
        std::lock_guard lock(link_->mutex);
        // Cleared only after the wait above, because the on-close handler needs the peer to report
        // that the channel has closed.
        link_->peer = nullptr;
    }
    if (pipeline_ != nullptr) {
        // An element must be in the NULL state before its last reference goes.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    if (channel_ != nullptr) {
        g_object_unref(channel_);
        channel_ = nullptr;
    }
    if (pipeline_ != nullptr) {
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        webrtc_ = nullptr;
        video_.source = nullptr;
        audio_.source = nullptr;
    }
}

}  // namespace gst_peer_detail

namespace {
std::once_flag gstInitOnce;
}  // namespace

GstPeerFactory::GstPeerFactory() {
    // GStreamer is initialised once per process, however many factories are made.
    std::call_once(gstInitOnce, [] { gst_init(nullptr, nullptr); });
    events_ = std::make_shared<EventThread>();
    // The first offer would otherwise wait for an RSA key of its own; making a DTLS element once
    // creates the process's certificate. Making one element of each plugin a peer uses loads those
    // plugins now too, rather than while the first viewer waits for its offer.
    certificate_ = std::thread([] {
        for (const char* name : {"dtlsdec", "webrtcbin", "srtpenc", "nicesrc", "sctpenc", "rtph264pay", "appsrc"})
            if (GstElement* element = gst_element_factory_make(name, nullptr)) gst_object_unref(element);
    });
}

GstPeerFactory::~GstPeerFactory() {
    // Destroying a thread that is still joinable would end the process.
    if (certificate_.joinable()) certificate_.join();
}

std::shared_ptr<PeerConnection> GstPeerFactory::create(const PeerSetup& setup, PeerEvents events) {
    // The first peer waits here until the preparation has finished; later calls find nothing to
    // join.
    if (certificate_.joinable()) certificate_.join();
    // start() takes a weak pointer to the peer, so a shared_ptr must own it already. If start()
    // fails, close() takes down whatever was built so far.
    auto peer = std::make_shared<gst_peer_detail::GstPeer>(events_, std::move(events));
    if (!peer->start(setup)) {
        peer->close();
        return nullptr;
    }
    return peer;
}

}  // namespace kavri_host
