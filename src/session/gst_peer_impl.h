#pragma once

// The webrtcbin peer's own declaration, shared by the files that each hold one concern of it:
// lifecycle (gst_peer.cpp), tracks, negotiation and ICE, statistics, the control channel and the
// derived connection state. Nothing outside src/session includes this.

#include "session/derived_peer_state.h"
#include "session/event_thread.h"
#include "session/gst_peer.h"
#include "session/link_meter.h"
#include "session/running_time_stamper.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kavri_host::gst_peer_detail {

class GstPeer;

// What signal handlers reach: cleared when the peer closes, so a late handler finds nothing.
struct Link {
    std::mutex mutex;
    GstPeer* peer = nullptr;
};

// The owner's callbacks, run on the event thread; closed before close() returns.
struct Gate {
    std::recursive_mutex mutex;
    bool closed = false;
    PeerEvents events;
};

int64_t steadyNanos();

class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
public:
    GstPeer(std::shared_ptr<EventThread> thread, PeerEvents events)
        : thread_(std::move(thread)), gate_(std::make_shared<Gate>()), link_(std::make_shared<Link>()) {
        gate_->events = std::move(events);
    }
    ~GstPeer() override { close(); }

    bool start(const PeerSetup& setup);

    void setLocalDescription() override;
    std::optional<std::string> localDescription() override;
    std::string setRemoteAnswer(const std::string& sdp) override;
    bool addRemoteCandidate(const std::string& candidate, const std::string& mid) override;
    PeerState state() const override { return reported_.load(); }
    bool videoOpen() const override { return mediaOpen_.load(); }
    bool audioOpen() const override { return mediaOpen_.load(); }
    bool controlOpen() const override { return controlOpen_.load(); }
    std::string sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds) override;
    bool sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds) override;
    bool sendControlText(const std::string& text) override;
    bool sendControlBinary(const uint8_t* data, std::size_t size) override;
    std::size_t bufferedAmount() const override;
    std::optional<CandidatePair> selectedPair() override;
    int rttMs() override { return rtt_.load(); }
    void close() override;

private:
    struct Track {
        GstElement* source = nullptr;
        RunningTimeStamper stamper;
        std::mutex mutex;
    };

    // A signal handler whose user data is a std::shared_ptr<Link>*, released with the handler.
    template <typename Handler>
    void connect(gpointer instance, const char* signal, Handler handler) {
        g_signal_connect_data(instance, signal, G_CALLBACK(handler), newLinkRef(),
                              [](gpointer data, GClosure*) { releaseLinkRef(data); }, GConnectFlags(0));
    }
    gpointer newLinkRef() const { return new std::shared_ptr<Link>(link_); }
    static void releaseLinkRef(gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); }
    // Runs `work` with the peer while it is open; for signal handlers on the library's threads.
    template <typename Work>
    static void withPeer(gpointer data, Work work) {
        auto& link = *static_cast<std::shared_ptr<Link>*>(data);
        std::lock_guard lock(link->mutex);
        if (link->peer != nullptr) work(*link->peer);
    }

    void emit(std::function<void(const PeerEvents&)> call);

    // Pipeline and tracks (gst_peer_tracks.cpp).
    void keepRetransmissionHistory();
    bool addTrack(const PeerSetup& setup, bool video);
    void watchKeyUnitRequests(GstElement* source);
    std::string push(Track& track, const uint8_t* data, std::size_t size, double timestampSeconds);

    // Negotiation, ICE servers and candidates (gst_peer_negotiation.cpp).
    void configureIce(const IceConfiguration& ice);
    static void enlargeSelectedSockets(GstElement* webrtc);
    void watchCandidates();
    void createOffer();

    // Statistics and the selected path (gst_peer_stats.cpp).
    void watchReceiverReports();
    void readReceiverReports(GstBuffer* buffer);
    void noteSenderReports(GstBuffer* buffer);
    bool rttDue() const;
    void refreshRtt();

    // The control channel (gst_peer_channel.cpp).
    bool openControlChannel();

    // Derived connection state (gst_peer_state.cpp).
    void watchConnectionState();
    void updateState();
    bool tick();
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer data);

    const std::shared_ptr<EventThread> thread_;
    const std::shared_ptr<Gate> gate_;
    const std::shared_ptr<Link> link_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    Track video_;
    Track audio_;

    std::mutex stateMutex_;
    DerivedPeerState health_;
    bool videoOpened_ = false;
    std::atomic<PeerState> reported_{PeerState::New};
    std::atomic<bool> mediaOpen_{false};
    std::atomic<bool> controlOpen_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int64_t> lastRtcp_{0};
    std::atomic<int64_t> connectedAt_{0};
    std::atomic<int64_t> lastMediaSent_{0};
    std::atomic<int> rtt_{-1};
    uint32_t videoSsrc_ = 0;
    std::mutex linkMeterMutex_;  // sender reports go out and report blocks come in on two threads
    LinkMeter linkMeter_;
    std::atomic<int64_t> lastRttRequest_{0};

    // Held shared by every call that uses the elements, and exclusively while close() takes them
    // down, so that a media or control send racing a close never touches a freed element.
    mutable std::shared_mutex elements_;
    std::mutex closeMutex_;
    std::condition_variable channelClosed_;
    bool channelCloseSeen_ = false;
    bool closed_ = false;
};

}  // namespace kavri_host::gst_peer_detail
