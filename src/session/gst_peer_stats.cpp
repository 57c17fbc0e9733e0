#include "session/gst_peer_impl.h"
#include "session/gst_promise_waiter.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdio>

namespace kavri_host::gst_peer_detail {
namespace {

constexpr auto kRttRefresh = std::chrono::seconds(1);

std::string statsText(const GstStructure* stat, const char* field) {
    const gchar* value = gst_structure_get_string(stat, field);
    return value != nullptr ? value : "";
}

// The first statistics record of the given type (or with the given id), or nullptr.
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

}  // namespace

namespace {
// Calls `read` with each RTCP buffer a probe sees, whether it came alone or in a list.
template <typename Read>
void eachBuffer(GstPadProbeInfo* info, Read read) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        read(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) read(gst_buffer_list_get(list, i));
    }
}

// Calls `read` with each SR and RR packet of an RTCP buffer.
template <typename Read>
void eachReport(GstBuffer* buffer, Read read) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (buffer == nullptr || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) read(packet, type);
    }
    gst_rtcp_buffer_unmap(&rtcp);
}
// A sender report every 5 s (the library's least interval) gives a round trip that old: the link's
// queue would have filled and overflowed before the bit rate heard of it. Two a second cost a few
// hundred bytes, and little CPU on a still screen (five a second showed there).
void reportOften(GstElement* rtpbin, GstPad* sendRtcp) {
    constexpr guint64 kSenderReportInterval = 500 * GST_MSECOND;
    guint id = 0;
    if (std::sscanf(GST_PAD_NAME(sendRtcp), "send_rtcp_src_%u", &id) != 1) return;
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", id, &session);
    if (session == nullptr) return;
    g_object_set(session, "rtcp-min-interval", kSenderReportInterval, nullptr);
    gst_object_unref(session);
}
}  // namespace

// Every report from the viewer passes rtpbin's RTCP sink, already decrypted: when they stop, the
// viewer is gone, and what they say about the video track's losses steers its bit rate. Our own
// sender reports pass its RTCP source, where the time each left is noted for the round trips.
void GstPeer::watchReceiverReports() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (rtpbin == nullptr) return;
    connect(rtpbin, "pad-added", +[](GstElement* rtpbin, GstPad* pad, gpointer data) {
        const bool incoming = g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink");
        if (!incoming && !g_str_has_prefix(GST_PAD_NAME(pad), "send_rtcp_src")) return;
        if (!incoming) reportOften(rtpbin, pad);
        const auto reader = incoming ? +[](GstPad*, GstPadProbeInfo* info, gpointer link) {
            withPeer(link, [info](GstPeer& peer) {
                peer.lastRtcp_.store(steadyNanos());
                eachBuffer(info, [&peer](GstBuffer* buffer) { peer.readReceiverReports(buffer); });
            });
            return GST_PAD_PROBE_OK;
        } : +[](GstPad*, GstPadProbeInfo* info, gpointer link) {
            withPeer(link, [info](GstPeer& peer) {
                eachBuffer(info, [&peer](GstBuffer* buffer) { peer.noteSenderReports(buffer); });
            });
            return GST_PAD_PROBE_OK;
        };
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), reader,
                          new std::shared_ptr<Link>(*static_cast<std::shared_ptr<Link>*>(data)), releaseLinkRef);
    });
    gst_object_unref(rtpbin);
}

void GstPeer::readReceiverReports(GstBuffer* buffer) {
    eachReport(buffer, [this](GstRTCPPacket& packet, GstRTCPType) {
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            if (ssrc != videoSsrc_) continue;
            std::optional<ReceiverReport> report;
            {
                std::lock_guard lock(linkMeterMutex_);
                report = linkMeter_.onBlock(std::chrono::nanoseconds(steadyNanos()), {lost, highest, lsr, dlsr});
            }
            if (!report) continue;
            emit([report = *report](const PeerEvents& events) {
                if (events.onReceiverReport) events.onReceiverReport(report);
            });
        }
    });
}

void GstPeer::noteSenderReports(GstBuffer* buffer) {
    eachReport(buffer, [this](GstRTCPPacket& packet, GstRTCPType type) {
        if (type != GST_RTCP_TYPE_SR) return;
        guint32 ssrc = 0, rtpTime = 0, packets = 0, octets = 0;
        guint64 ntpTime = 0;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntpTime, &rtpTime, &packets, &octets);
        if (ssrc != videoSsrc_) return;
        std::lock_guard lock(linkMeterMutex_);
        linkMeter_.noteSenderReport(ntpTime, std::chrono::nanoseconds(steadyNanos()));
    });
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

bool GstPeer::rttDue() const {
    return steadyNanos() - lastRttRequest_.load() > std::chrono::nanoseconds(kRttRefresh).count();
}

std::optional<CandidatePair> GstPeer::selectedPair() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr || closing_.load()) return std::nullopt;
    PromiseWaiter waiter;
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, waiter.promise());
    const GstStructure* stats = nullptr;
    if (!waiter.wait(kLibraryReplyWait, stats) || stats == nullptr) return std::nullopt;
    const GstStructure* pair = findStat(stats, GST_WEBRTC_STATS_CANDIDATE_PAIR);
    if (pair == nullptr) return std::nullopt;
    return CandidatePair{candidateInfo(stats, statsText(pair, "local-candidate-id")),
                         candidateInfo(stats, statsText(pair, "remote-candidate-id"))};
}

}  // namespace kavri_host::gst_peer_detail
