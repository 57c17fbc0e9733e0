#include "session/gst_peer.h"

#include "app/log.h"
#include "session/event_thread.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace kavri_host {
namespace {

// Playout delay minimum and maximum, 12 bits each in units of 10 ms: both 0.
bool writePlayoutDelay(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return false;
    static constexpr guint8 kZeroDelay[3] = {0, 0, 0};
    const bool added = gst_rtp_buffer_add_extension_onebyte_header(&rtp, kPlayoutDelayExtensionId, kZeroDelay, 3);
    gst_rtp_buffer_unmap(&rtp);
    return added;
}

GstPadProbeReturn addPlayoutDelay(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        info->data = buffer;
        writePlayoutDelay(buffer);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        info->data = list;
        gst_buffer_list_foreach(
            list,
            [](GstBuffer** buffer, guint, gpointer) -> gboolean {
                *buffer = gst_buffer_make_writable(*buffer);
                writePlayoutDelay(*buffer);
                return TRUE;
            },
            nullptr);
    }
    return GST_PAD_PROBE_OK;
}

constexpr auto kStatsWait = std::chrono::seconds(2);
constexpr auto kChannelCloseWait = std::chrono::milliseconds(500);
// Chromium sends receiver reports about every second; this long without one, the viewer is gone.
constexpr auto kRtcpSilence = std::chrono::milliseconds(3000);
constexpr auto kFirstRtcpWait = std::chrono::milliseconds(10000);
constexpr auto kRttRefresh = std::chrono::seconds(1);
constexpr guint kNackHistory = 512;
// The data channel's packets arrive in bursts far larger than the kernel's default UDP receive buffer
// (about 208 KiB): dropped packets cost SCTP a retransmission timeout each. The kernel caps the value
// at net.core.rmem_max / wmem_max.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr guint kMaxIceStreams = 4;

// Gives the sockets of the selected candidate pairs room for those bursts.
void enlargeSelectedSockets(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
        for (guint stream = 1; stream <= kMaxIceStreams; ++stream) {
            GSocket* socket = nice_agent_get_selected_socket(agent, stream, NICE_COMPONENT_TYPE_RTP);
            if (socket == nullptr) continue;
            g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, nullptr);
            g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes, nullptr);
            g_object_unref(socket);
        }
        g_object_unref(agent);
    }
    g_object_unref(ice);
}

const char* const kVideoCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
const char* const kAudioCaps = "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000";

std::string percentEscape(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string hostPort(const IceServer& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for a promise's reply without blocking forever; for use off webrtcbin's own thread only.
class PromiseWaiter {
public:
    PromiseWaiter() : state_(std::make_shared<State>()) {
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto* state = static_cast<std::shared_ptr<State>*>(data);
                std::lock_guard lock((*state)->mutex);
                (*state)->done = true;
                (*state)->wake.notify_all();
            },
            new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PromiseWaiter() { gst_promise_unref(promise_); }
    PromiseWaiter(const PromiseWaiter&) = delete;
    PromiseWaiter& operator=(const PromiseWaiter&) = delete;

    GstPromise* promise() const { return promise_; }
    // False when no reply came in time (or the promise was dropped); on true `reply` is the
    // reply's structure, owned by the promise, which may be null for a bare success.
    bool wait(std::chrono::milliseconds timeout, const GstStructure*& reply) {
        std::unique_lock lock(state_->mutex);
        if (!state_->wake.wait_for(lock, timeout, [&] { return state_->done; })) return false;
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return false;  // already settled
        reply = gst_promise_get_reply(promise_);
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

std::string statsText(const GstStructure* stat, const char* field) {
    const gchar* value = gst_structure_get_string(stat, field);
    return value != nullptr ? value : "";
}

// The first statistics record of the given type, or nullptr.
const GstStructure* findStat(const GstStructure* stats, GstWebRTCStatsType type, const std::string& id = {}) {
    const int count = gst_structure_n_fields(stats);
    for (int i = 0; i < count; ++i) {
        const GValue* value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
        const GstStructure* stat = gst_value_get_structure(value);
        GstWebRTCStatsType statType;
        if (!gst_structure_get(stat, "type", GST_TYPE_WEBRTC_STATS_TYPE, &statType, nullptr)) continue;
        if (!id.empty() && statsText(stat, "id") != id) continue;
        if (id.empty() && statType != type) continue;
        return stat;
    }
    return nullptr;
}

CandidateInfo candidateInfo(const GstStructure* stats, const std::string& id) {
    CandidateInfo info{"unknown", ""};
    // The candidate records' own types are unreliable in this GStreamer; the pair's ids are not.
    const GstStructure* stat = findStat(stats, GST_WEBRTC_STATS_LOCAL_CANDIDATE, id);
    if (stat == nullptr) return info;
    const std::string type = statsText(stat, "candidate-type");
    if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") info.type = type;
    info.address = statsText(stat, "address");
    return info;
}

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
        int64_t offset = 0;  // running time minus the caller's timestamp, in ns
        bool started = false;
        GstClockTime last = GST_CLOCK_TIME_NONE;
        std::mutex mutex;
    };

    template <typename Handler>
    void connect(gpointer instance, const char* signal, Handler handler) {
        g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::shared_ptr<Link>(link_),
                              [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Link>*>(data); },
                              GConnectFlags(0));
    }
    // Runs `work` with the peer while it is open; for signal handlers on the library's threads.
    template <typename Work>
    static void withPeer(gpointer data, Work work) {
        auto& link = *static_cast<std::shared_ptr<Link>*>(data);
        std::lock_guard lock(link->mutex);
        if (link->peer != nullptr) work(*link->peer);
    }

    void emit(std::function<void(const PeerEvents&)> call);
    void updateState();
    bool addTrack(const PeerSetup& setup, bool video);
    std::string push(Track& track, const uint8_t* data, std::size_t size, double timestampSeconds);
    bool tick();
    void refreshRtt();
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer data);
    void createOffer();

    const std::shared_ptr<EventThread> thread_;
    const std::shared_ptr<Gate> gate_;
    const std::shared_ptr<Link> link_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    Track video_;
    Track audio_;

    std::mutex stateMutex_;
    PeerState libraryState_ = PeerState::New;
    bool associationLost_ = false;
    bool channelLost_ = false;
    bool rtcpSilent_ = false;
    bool videoOpened_ = false;
    std::atomic<PeerState> reported_{PeerState::New};
    std::atomic<bool> mediaOpen_{false};
    std::atomic<bool> controlOpen_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int64_t> lastRtcp_{0};
    std::atomic<int64_t> connectedAt_{0};
    std::atomic<int64_t> lastMediaSent_{0};
    std::atomic<int> rtt_{-1};
    std::atomic<int64_t> lastRttRequest_{0};

    // Held shared by every call that uses the elements, and exclusively while close() takes them
    // down, so that a media or control send racing a close never touches a freed element.
    mutable std::shared_mutex elements_;
    std::mutex closeMutex_;
    std::condition_variable channelClosed_;
    bool channelCloseSeen_ = false;
    bool closed_ = false;
};

void GstPeer::emit(std::function<void(const PeerEvents&)> call) {
    thread_->post([gate = gate_, call = std::move(call)] {
        std::lock_guard lock(gate->mutex);
        if (!gate->closed) call(gate->events);
    });
}

bool GstPeer::addTrack(const PeerSetup& setup, bool video) {
    const uint32_t ssrc = video ? setup.videoSsrc : setup.videoSsrc + 256;
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* payloader = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
    if (source == nullptr || payloader == nullptr) {
        if (source) gst_object_unref(source);
        if (payloader) gst_object_unref(payloader);
        logLine(std::string("session: missing GStreamer element ") + (video ? "rtph264pay" : "rtpopuspay"));
        return false;
    }
    GstCaps* caps = gst_caps_from_string(video ? kVideoCaps : kAudioCaps);
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", static_cast<guint64>(video ? 8 << 20 : 256 << 10), "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_caps_unref(caps);
    g_object_set(payloader, "pt", video ? 96 : 111, "ssrc", ssrc, "mtu", 1200, nullptr);
    if (video) g_object_set(payloader, "config-interval", -1, nullptr);
    if (video) gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    gst_bin_add_many(GST_BIN(pipeline_), source, payloader, nullptr);
    if (!gst_element_link(source, payloader)) return false;

    // The pad first, then its transceiver: a transceiver added on its own is never reused for a pad.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (sink == nullptr) return false;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
        const std::string preferences =
            video ? "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
                    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                    "level-asymmetry-allowed=(string)1,a-mid=video,ssrc=(uint)" +
                        std::to_string(ssrc)
                  : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                    "encoding-params=(string)2,a-mid=audio,ssrc=(uint)" +
                        std::to_string(ssrc);
        GstCaps* preferred = gst_caps_from_string(preferences.c_str());
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     preferred, nullptr);
        if (video) g_object_set(transceiver, "do-nack", TRUE, nullptr);
        gst_caps_unref(preferred);
        gst_object_unref(transceiver);
    }
    GstPad* src = gst_element_get_static_pad(payloader, "src");
    const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    gst_object_unref(sink);
    if (!linked) return false;

    if (video) {
        GstPad* payloaded = gst_element_get_static_pad(payloader, "src");
        gst_pad_add_probe(payloaded, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          addPlayoutDelay, nullptr, nullptr);
        gst_object_unref(payloaded);
        // A picture loss report from the viewer arrives as an upstream key unit request.
        GstPad* pad = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (event != nullptr && gst_video_event_is_force_key_unit(event))
                    withPeer(data, [](GstPeer& peer) {
                        peer.emit([](const PeerEvents& events) {
                            if (events.onKeyframeRequest) events.onKeyframeRequest();
                        });
                    });
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<Link>(link_), [](gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); });
        gst_object_unref(pad);
        video_.source = source;
    } else {
        audio_.source = source;
    }
    return true;
}

bool GstPeer::start(const PeerSetup& setup) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
        logLine("session: missing GStreamer element webrtcbin");
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        return false;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    link_->peer = this;

    // ICE servers: webrtcbin takes one STUN server and any number of TURN servers.
    bool stunSet = false;
    for (const auto& server : setup.ice.servers) {
        if (server.kind == IceServer::Kind::Stun) {
            if (stunSet) continue;
            stunSet = true;
            const std::string url = "stun://" + hostPort(server);
            g_object_set(webrtc_, "stun-server", url.c_str(), nullptr);
        } else {
            std::string url = std::string(server.secure ? "turns://" : "turn://") + percentEscape(server.username) + ":" +
                              percentEscape(server.credential) + "@" + hostPort(server);
            if (!server.transport.empty()) url += "?transport=" + server.transport;
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", url.c_str(), &added);
        }
    }
    if (setup.ice.relayOnly) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
    if (!setup.ice.localAddresses.empty()) {
        GObject* agent = nullptr;
        g_object_get(webrtc_, "ice-agent", &agent, nullptr);
        if (agent != nullptr) {
            for (const auto& address : setup.ice.localAddresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
            }
            g_object_unref(agent);
        }
    }

    connect(pipeline_, "deep-element-added", +[](GstBin*, GstBin*, GstElement* element, gpointer) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
            g_object_set(element, "max-size-packets", kNackHistory, nullptr);
    });
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
        // Every report from the viewer passes here; when they stop, the viewer is gone.
        connect(rtpbin, "pad-added", +[](GstElement*, GstPad* pad, gpointer data) {
            if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink")) return;
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer link) {
                    withPeer(link, [](GstPeer& peer) { peer.lastRtcp_.store(steadyNanos()); });
                    return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<Link>(*static_cast<std::shared_ptr<Link>*>(data)),
                [](gpointer link) { delete static_cast<std::shared_ptr<Link>*>(link); });
        });
        gst_object_unref(rtpbin);
    }

    if (!addTrack(setup, true) || !addTrack(setup, false)) {
        logLine("session: could not set up the media tracks");
        return false;
    }

    connect(webrtc_, "notify::connection-state", +[](GObject* object, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state;
        g_object_get(object, "connection-state", &state, nullptr);
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) enlargeSelectedSockets(GST_ELEMENT(object));
        withPeer(data, [state](GstPeer& peer) {
            {
                std::lock_guard lock(peer.stateMutex_);
                switch (state) {
                    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: peer.libraryState_ = PeerState::New; break;
                    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: peer.libraryState_ = PeerState::Connecting; break;
                    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: peer.libraryState_ = PeerState::Connected; break;
                    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
                        peer.libraryState_ = PeerState::Disconnected;
                        break;
                    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: peer.libraryState_ = PeerState::Failed; break;
                    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: peer.libraryState_ = PeerState::Closed; break;
                }
            }
            peer.updateState();
        });
    });
    connect(webrtc_, "notify::ice-gathering-state", +[](GObject* object, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state;
        g_object_get(object, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        withPeer(data, [](GstPeer& peer) {
            peer.emit([](const PeerEvents& events) {
                if (events.onGatheringComplete) events.onGatheringComplete();
            });
        });
    });
    connect(webrtc_, "on-ice-candidate", +[](GstElement*, guint, gchar* candidate, gpointer data) {
        if (candidate == nullptr || candidate[0] == '\0') return;
        std::string line = candidate;
        withPeer(data, [&line](GstPeer& peer) {
            peer.emit([line](const PeerEvents& events) {
                if (events.onLocalCandidate) events.onLocalCandidate(line, "video");
            });
        });
    });

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstPeer::onBusMessage, new std::shared_ptr<Link>(link_),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); });
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) return false;
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", options, &channel_);
    gst_structure_free(options);
    if (channel_ == nullptr) {
        logLine("session: could not create the control channel");
        return false;
    }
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
                peer.channelCloseSeen_ = true;
            }
            peer.channelClosed_.notify_all();
            if (peer.closing_.load()) return;
            {
                std::lock_guard lock(peer.stateMutex_);
                peer.channelLost_ = true;
            }
            peer.updateState();
        });
    });
    connect(channel_, "on-message-string", +[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
        if (text == nullptr) return;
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
        auto copy = std::make_shared<std::vector<uint8_t>>(start, start + size);
        withPeer(data, [&copy](GstPeer& peer) {
            peer.emit([copy](const PeerEvents& events) {
                if (events.onControlBinary) events.onControlBinary(copy->data(), copy->size());
            });
        });
    });

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        logLine("session: the peer pipeline did not start");
        return false;
    }
    thread_->addTick([weak = weak_from_this()] {
        auto peer = weak.lock();
        return peer && peer->tick();
    });
    return true;
}

GstBusSyncReply GstPeer::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const std::string text = error != nullptr && error->message != nullptr ? error->message : "";
        const std::string source = GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "";
        if (error != nullptr) g_error_free(error);
        withPeer(data, [&](GstPeer& peer) {
            if (peer.closing_.load()) return;
            // The browser went away: the association dies long before ICE would say anything.
            if (text.find("SCTP") != std::string::npos || source.find("sctp") != std::string::npos) {
                {
                    std::lock_guard lock(peer.stateMutex_);
                    peer.associationLost_ = true;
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

// webrtcbin reports neither "disconnected" nor "closed": both come from what the host observes.
void GstPeer::updateState() {
    PeerState effective;
    bool openVideo = false;
    {
        std::lock_guard lock(stateMutex_);
        effective = libraryState_;
        if (effective == PeerState::Connected && (associationLost_ || channelLost_ || rtcpSilent_))
            effective = PeerState::Disconnected;
        if (effective == reported_.load()) return;
        reported_.store(effective);
        mediaOpen_.store(effective == PeerState::Connected);
        if (effective == PeerState::Connected && !videoOpened_) {
            openVideo = videoOpened_ = true;
            connectedAt_.store(steadyNanos());
        }
    }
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
    const int64_t last = lastRtcp_.load();
    const int64_t connectedAt = connectedAt_.load();
    // Before the first report, allow longer: a viewer killed right after connecting sent none.
    const int64_t since = last != 0 ? last : connectedAt;
    const auto allowed = std::chrono::nanoseconds(last != 0 ? kRtcpSilence : kFirstRtcpWait).count();
    if (since != 0) {
        // A viewer reports only on media it receives: silence counts only while media kept going out.
        const int64_t now = steadyNanos();
        const bool silent = now - since > allowed && lastMediaSent_.load() - since > allowed / 2;
        bool changed = false;
        {
            std::lock_guard lock(stateMutex_);
            changed = silent != rtcpSilent_;
            rtcpSilent_ = silent;
        }
        if (changed) updateState();
    }
    if (reported_.load() == PeerState::Connected &&
        steadyNanos() - lastRttRequest_.load() > std::chrono::nanoseconds(kRttRefresh).count())
        refreshRtt();
    return true;
}

void GstPeer::refreshRtt() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return;
    lastRttRequest_.store(steadyNanos());
    auto* rtt = new std::weak_ptr<GstPeer>(weak_from_this());
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
            const GstStructure* stats = gst_promise_get_reply(promise);
            if (stats == nullptr) return;
            const GstStructure* remote = findStat(stats, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP);
            double seconds = -1;
            if (remote == nullptr || !gst_structure_get_double(remote, "round-trip-time", &seconds)) return;
            if (auto peer = static_cast<std::weak_ptr<GstPeer>*>(data)->lock())
                peer->rtt_.store(seconds >= 0 ? static_cast<int>(seconds * 1000 + 0.5) : -1);
        },
        rtt, [](gpointer data) { delete static_cast<std::weak_ptr<GstPeer>*>(data); });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void GstPeer::setLocalDescription() { createOffer(); }

void GstPeer::createOffer() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return;
    struct OfferContext {
        GstElement* webrtc;
    };
    auto* context = new OfferContext{GST_ELEMENT(gst_object_ref(webrtc_))};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* context = static_cast<OfferContext*>(data);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
            const GstStructure* reply = gst_promise_get_reply(promise);
            GstWebRTCSessionDescription* offer = nullptr;
            if (reply == nullptr || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                                                       nullptr)) {
                logLine("session: the peer library made no offer");
                return;
            }
            gchar* text = gst_sdp_message_as_text(offer->sdp);
            const std::string rewritten = rewriteOffer(text);
            g_free(text);
            gst_webrtc_session_description_free(offer);
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new_from_text(rewritten.c_str(), &sdp);
            GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
            // Never wait here: this is webrtcbin's own thread.
            g_signal_emit_by_name(context->webrtc, "set-local-description", description, nullptr);
            gst_webrtc_session_description_free(description);
        },
        context,
        [](gpointer data) {
            auto* context = static_cast<OfferContext*>(data);
            gst_object_unref(context->webrtc);
            delete context;
        });
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
}

std::optional<std::string> GstPeer::localDescription() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return std::nullopt;
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, "local-description", &description, nullptr);
    if (description == nullptr) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(description);
    return sdp;
}

std::string GstPeer::setRemoteAnswer(const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) gst_sdp_message_free(sdp);
        return "the answer is not a session description";
    }
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) {
        gst_sdp_message_free(sdp);
        return "the peer connection is closed";
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    PromiseWaiter waiter;
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, waiter.promise());
    gst_webrtc_session_description_free(answer);
    const GstStructure* reply = nullptr;
    if (!waiter.wait(kStatsWait, reply)) return "no reply from the peer library";
    if (reply != nullptr) {
        GError* error = nullptr;
        if (gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error != nullptr) {
            std::string message = error->message != nullptr ? error->message : "unknown error";
            g_error_free(error);
            return message;
        }
    }
    return "";
}

bool GstPeer::addRemoteCandidate(const std::string& candidate, const std::string&) {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return false;
    // With max-bundle every candidate belongs to the first media section; any other index is
    // silently deferred forever.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    return true;
}

std::string GstPeer::push(Track& track, const uint8_t* data, std::size_t size, double timestampSeconds) {
    if (closing_.load()) return "closed";
    std::shared_lock use(elements_);
    if (track.source == nullptr || pipeline_ == nullptr) return "closed";
    const auto pts = static_cast<int64_t>(timestampSeconds * GST_SECOND);
    GstClockTime stamp;
    {
        std::lock_guard lock(track.mutex);
        if (!track.started) {
            GstClock* clock = gst_element_get_clock(pipeline_);
            const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) : 0;
            if (clock != nullptr) gst_object_unref(clock);
            const GstClockTime base = gst_element_get_base_time(pipeline_);
            track.offset = static_cast<int64_t>(now > base ? now - base : 0) - pts;
            track.started = true;
        }
        int64_t running = pts + track.offset;
        if (running < 0) running = 0;
        stamp = static_cast<GstClockTime>(running);
        if (GST_CLOCK_TIME_IS_VALID(track.last) && stamp <= track.last) stamp = track.last + 1;
        track.last = stamp;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = stamp;
    GST_BUFFER_DTS(buffer) = stamp;
    const GstFlowReturn result = gst_app_src_push_buffer(GST_APP_SRC(track.source), buffer);
    lastMediaSent_.store(steadyNanos());
    return result == GST_FLOW_OK ? "" : gst_flow_get_name(result);
}

std::string GstPeer::sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds) {
    return push(video_, data, size, timestampSeconds);
}

bool GstPeer::sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds) {
    return push(audio_, data, size, timestampSeconds).empty();
}

bool GstPeer::sendControlText(const std::string& text) {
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
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    if (error != nullptr) g_error_free(error);
    g_bytes_unref(bytes);
    return sent;
}

std::size_t GstPeer::bufferedAmount() const {
    std::shared_lock use(elements_);
    if (channel_ == nullptr) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return static_cast<std::size_t>(amount);
}

std::optional<CandidatePair> GstPeer::selectedPair() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr || closing_.load()) return std::nullopt;
    PromiseWaiter waiter;
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, waiter.promise());
    const GstStructure* stats = nullptr;
    if (!waiter.wait(kStatsWait, stats) || stats == nullptr) return std::nullopt;
    const GstStructure* pair = findStat(stats, GST_WEBRTC_STATS_CANDIDATE_PAIR);
    if (pair == nullptr) return std::nullopt;
    return CandidatePair{candidateInfo(stats, statsText(pair, "local-candidate-id")),
                         candidateInfo(stats, statsText(pair, "remote-candidate-id"))};
}

void GstPeer::close() {
    {
        std::lock_guard lock(closeMutex_);
        if (closed_) return;
        closed_ = true;
    }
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
            channelClosed_.wait_for(lock, kChannelCloseWait, [&] { return channelCloseSeen_; });
        }
    }
    std::unique_lock teardown(elements_);
    for (Track* track : {&video_, &audio_})
        if (track->source != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(track->source));
    {
        std::lock_guard lock(link_->mutex);
        link_->peer = nullptr;
    }
    if (pipeline_ != nullptr) {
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

std::once_flag gstInitOnce;

}  // namespace

GstPeerFactory::GstPeerFactory() {
    std::call_once(gstInitOnce, [] { gst_init(nullptr, nullptr); });
    events_ = std::make_shared<EventThread>();
    // The first offer would otherwise wait for an RSA key of its own; making a DTLS element once
    // creates the process's certificate.
    certificate_ = std::thread([] {
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    });
}

GstPeerFactory::~GstPeerFactory() {
    if (certificate_.joinable()) certificate_.join();
}

std::shared_ptr<PeerConnection> GstPeerFactory::create(const PeerSetup& setup, PeerEvents events) {
    if (certificate_.joinable()) certificate_.join();
    auto peer = std::make_shared<GstPeer>(events_, std::move(events));
    if (!peer->start(setup)) {
        peer->close();
        return nullptr;
    }
    return peer;
}

}  // namespace kavri_host
