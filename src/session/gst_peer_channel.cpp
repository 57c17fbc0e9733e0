/*
 * Runs the control data channel of a peer: it creates the channel, forwards its signals as peer
 * events and sends text or bytes over it. Signal handlers reach the peer through withPeer and pass
 * the owner's callbacks to emit(), so those run on the event thread. Sending depends on
 * controlOpen_, which the open and close signals switch.
 */
#include "app/log.h"
#include "session/gst_peer_impl.h"

#include <vector>

namespace kavri_host::gst_peer_detail {

bool GstPeer::openControlChannel() {
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", options, &channel_);
    gst_structure_free(options);
    if (channel_ == nullptr) {
        logLine("session: could not create the control channel");
        return false;
    }
    // start() opens the channel before the pipeline plays, so the handlers are in place before the
    // channel can open.
    connect(channel_, "on-open", +[](GstWebRTCDataChannel*, gpointer data) {
        withPeer(data, [](GstPeer& peer) {
            peer.controlOpen_.store(true);
            peer.emit([](const PeerEvents& events) {
                if (events.onControlOpen) events.onControlOpen();
            });
        });
    });
    connect(channel_, "on-close", +[](GstWebRTCDataChannel*, gpointer data) {
        withPeer(data, [](GstPeer& peer) {
            peer.controlOpen_.store(false);
            {
                std::lock_guard lock(peer.closeMutex_);
                // Set under the mutex that close() waits with, so the wake-up cannot slip between
                // its check and its wait.
                peer.channelCloseSeen_ = true;
            }
            peer.channelClosed_.notify_all();
            // During close() the end of the channel is expected; otherwise it counts as lost and
            // changes the peer's state.
            if (peer.closing_.load()) return;
            {
                std::lock_guard lock(peer.stateMutex_);
                peer.health_.channelLost = true;
            }
            peer.updateState();
        });
    });
    connect(channel_, "on-message-string", +[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
        if (text == nullptr) return;
        // Copied because the text belongs to the signal and the event runs later, on another
        // thread.
        std::string message = text;
        withPeer(data, [&message](GstPeer& peer) {
            peer.emit([message = std::move(message)](const PeerEvents& events) {
                if (events.onControlText) events.onControlText(message);
            });
        });
    });
    connect(channel_, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        gsize size = 0;
        const auto* start = bytes != nullptr ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
        // A missing or empty message gives a null start and size 0, hence an empty vector. The
        // shared pointer lets copies of the queued call use the same bytes.
        auto copy = std::make_shared<std::vector<uint8_t>>(start, start + size);
        withPeer(data, [&copy](GstPeer& peer) {
            peer.emit([copy](const PeerEvents& events) {
                if (events.onControlBinary) events.onControlBinary(copy->data(), copy->size());
            });
        });
    });
    return true;
}

bool GstPeer::sendControlText(const std::string& text) {
    // Shared, so several senders may run at once, while close() takes the lock exclusively and
    // cannot release the channel during a send.
    std::shared_lock use(elements_);
    if (channel_ == nullptr || !controlOpen_.load()) return false;
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    return sent;
}

bool GstPeer::sendControlBinary(const uint8_t* data, std::size_t size) {
    std::shared_lock use(elements_);
    if (channel_ == nullptr || !controlOpen_.load()) return false;
    // g_bytes_new copies the data, so the caller's buffer is free again on return.
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    if (error != nullptr) g_error_free(error);
    g_bytes_unref(bytes);
    return sent;
}

std::size_t GstPeer::bufferedAmount() const {
    std::shared_lock use(elements_);
    // After close() there is no channel, and nothing counts as waiting.
    if (channel_ == nullptr) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return static_cast<std::size_t>(amount);
}

}  // namespace kavri_host::gst_peer_detail
