/*
 * Derives the one connection state the owner sees from webrtcbin's own state, SCTP errors on the
 * pipeline's bus and silence in the incoming RTCP. Each source writes its field of health_ under
 * stateMutex_ and releases it, then updateState combines them and raises an event if the result
 * differs from the last one reported. The tick also refreshes the round trip while connected.
 */
#include "app/log.h"
#include "session/gst_peer_impl.h"

namespace kavri_host::gst_peer_detail {
namespace {

// A value outside the known enumerators falls through the switch and counts as Failed.
PeerState fromLibrary(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::Failed;
}

}  // namespace

void GstPeer::watchConnectionState() {
    connect(webrtc_, "notify::connection-state", +[](GObject* object, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state;
        g_object_get(object, "connection-state", &state, nullptr);
        // Works on the signal's object before withPeer, so the link's mutex is not held during the
        // socket calls.
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) enlargeSelectedSockets(GST_ELEMENT(object));
        withPeer(data, [state](GstPeer& peer) {
            {
                // The inner block ends before updateState, which locks the same non-recursive
                // mutex and would otherwise deadlock.
                std::lock_guard lock(peer.stateMutex_);
                peer.health_.library = fromLibrary(state);
            }
            peer.updateState();
        });
    });
}

// Runs on whichever thread posts the message. Every message is dropped here, so this handler has
// to release it.
GstBusSyncReply GstPeer::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const std::string text = error != nullptr && error->message != nullptr ? error->message : "";
        const std::string source = GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "";
        if (error != nullptr) g_error_free(error);
        withPeer(data, [&](GstPeer& peer) {
            // Errors raised while the pipeline is being taken down say nothing about the viewer.
            if (peer.closing_.load()) return;
            // The browser went away: the association dies long before ICE would say anything.
            if (text.find("SCTP") != std::string::npos || source.find("sctp") != std::string::npos) {
                {
                    std::lock_guard lock(peer.stateMutex_);
                    peer.health_.associationLost = true;
                }
                peer.updateState();
            } else {
                logLine("session: peer error from " + source + ": " + text);
            }
        });
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void GstPeer::updateState() {
    PeerState effective;
    bool openVideo = false;
    {
        std::lock_guard lock(stateMutex_);
        effective = health_.effective();
        if (effective == reported_.load()) return;
        reported_.store(effective);
        mediaOpen_.store(effective == PeerState::Connected);
        // videoOpened_ is never reset here, so Connected, Disconnected, Connected raises
        // onVideoOpen once, and connectedAt_ keeps the time of the first connection.
        if (effective == PeerState::Connected && !videoOpened_) {
            openVideo = videoOpened_ = true;
            connectedAt_.store(steadyNanos());
        }
    }
    // Emitted after the lock is released, and before the video event, so Connected is announced
    // first.
    emit([effective](const PeerEvents& events) {
        if (events.onStateChange) events.onStateChange(effective);
    });
    if (openVideo)
        emit([](const PeerEvents& events) {
            if (events.onVideoOpen) events.onVideoOpen();
        });
}

bool GstPeer::tick() {
    if (closing_.load()) return false;
    // An empty result is no verdict and leaves the earlier flag standing.
    if (const auto silent = rtcpSilent(steadyNanos(), lastRtcp_.load(), connectedAt_.load(), lastMediaSent_.load())) {
        bool changed = false;
        {
            std::lock_guard lock(stateMutex_);
            changed = *silent != health_.rtcpSilent;
            health_.rtcpSilent = *silent;
        }
        if (changed) updateState();
    }
    // rttDue holds the requests to about one a second, however often the tick runs.
    if (reported_.load() == PeerState::Connected && rttDue()) refreshRtt();
    return true;
}

}  // namespace kavri_host::gst_peer_detail
