/*
 * Builds a sending branch for each track, from appsrc through an RTP payloader into a webrtcbin
 * pad, and feeds it encoded H.264 or Opus. addTrack records the source in video_ or audio_, and
 * push later stamps each frame with running time and queues it without blocking. Key unit requests
 * travelling back up the video branch become onKeyframeRequest. The pipeline and webrtcbin must
 * exist before addTrack, and keepRetransmissionHistory must be connected before the retransmission
 * elements appear.
 */
#include "app/log.h"
#include "session/gst_peer_impl.h"
#include "session/gst_rtp_extensions.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include <cstring>

namespace kavri_host::gst_peer_detail {
namespace {

// At up to 1200 bytes a packet this is about 600 KB; it applies together with the time limit
// below.
constexpr guint kNackHistory = 512;
// A packet older than this reaches the viewer too late to be shown: sending it again on a link that
// loses packets because it is full only keeps it full.
constexpr guint kNackHistoryMs = 1000;

// Each buffer pushed has to be one whole access unit with start codes. Profile and level must
// agree with the profile-level-id in codecPreferences.
const char* const kVideoCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
const char* const kAudioCaps = "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000";

// The payload numbers and the ssrc must match those addTrack sets on the payloader, or the
// description would announce a stream other than the one sent.
std::string codecPreferences(bool video, uint32_t ssrc) {
    return video ? "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
                   "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                   "level-asymmetry-allowed=(string)1,a-mid=video,ssrc=(uint)" +
                       std::to_string(ssrc)
                 : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                   "encoding-params=(string)2,a-mid=audio,ssrc=(uint)" +
                       std::to_string(ssrc);
}

}  // namespace

// webrtcbin creates these elements inside itself, so they are caught as they are added at any
// depth of the pipeline. They are known by their factory, because element names are generated.
void GstPeer::keepRetransmissionHistory() {
    connect(pipeline_, "deep-element-added", +[](GstBin*, GstBin*, GstElement* element, gpointer) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
            g_object_set(element, "max-size-packets", kNackHistory, "max-size-time", kNackHistoryMs, nullptr);
    });
}

bool GstPeer::addTrack(const PeerSetup& setup, bool video) {
    // Keeps the two streams apart by a fixed offset: a video ssrc of 1000 gives audio 1256.
    const uint32_t ssrc = video ? setup.videoSsrc : setup.videoSsrc + 256;
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* payloader = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
    if (source == nullptr || payloader == nullptr) {
        // Neither element is in the pipeline yet, so nothing else would free them.
        if (source) gst_object_unref(source);
        if (payloader) gst_object_unref(payloader);
        logLine(std::string("session: missing GStreamer element ") + (video ? "rtph264pay" : "rtpopuspay"));
        return false;
    }
    GstCaps* caps = gst_caps_from_string(video ? kVideoCaps : kAudioCaps);
    // A full queue (8 MiB for video, 256 KiB for audio) drops its oldest data instead of blocking
    // the sender. push sets the timestamps, so appsrc must not. The cast matters because varargs
    // would otherwise pass an int for a 64-bit property.
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", static_cast<guint64>(video ? 8 << 20 : 256 << 10), "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_caps_unref(caps);
    g_object_set(payloader, "pt", video ? 96 : 111, "ssrc", ssrc, "mtu", 1200, nullptr);
    // Repeats the parameter sets with every IDR frame, so a viewer can start decoding at any of
    // them.
    if (video) g_object_set(payloader, "config-interval", -1, nullptr);
    if (video) gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    // The pipeline owns both elements from here on, so the failures below do not release them.
    gst_bin_add_many(GST_BIN(pipeline_), source, payloader, nullptr);
    if (!gst_element_link(source, payloader)) return false;

    // The pad first, then its transceiver: a transceiver added on its own is never reused for a pad.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (sink == nullptr) return false;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
        GstCaps* preferred = gst_caps_from_string(codecPreferences(video, ssrc).c_str());
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     preferred, nullptr);
        // Lets webrtcbin resend lost video packets from the history kept above; audio goes
        // without.
        if (video) g_object_set(transceiver, "do-nack", TRUE, nullptr);
        gst_caps_unref(preferred);
        gst_object_unref(transceiver);
    }
    GstPad* src = gst_element_get_static_pad(payloader, "src");
    const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (linked && video) addPlayoutDelay(src);
    gst_object_unref(src);
    gst_object_unref(sink);
    if (!linked) return false;

    // The source is recorded last: until then push finds null and answers "closed". The pointer is
    // borrowed from the pipeline.
    if (video) {
        watchKeyUnitRequests(source);
        video_.source = source;
    } else {
        audio_.source = source;
    }
    return true;
}

// A picture loss report from the viewer arrives as an upstream key unit request.
void GstPeer::watchKeyUnitRequests(GstElement* source) {
    // This pad is the last one an upstream event reaches, after the payloader has passed it on.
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
        newLinkRef(), releaseLinkRef);
    gst_object_unref(pad);
}

// Returns an empty string on success, otherwise the reason. closing_ is tested before the lock so
// that a send during close() need not wait for it; the pointers are tested again under the lock.
std::string GstPeer::push(Track& track, const uint8_t* data, std::size_t size, double timestampSeconds) {
    if (closing_.load()) return "closed";
    std::shared_lock use(elements_);
    if (track.source == nullptr || pipeline_ == nullptr) return "closed";
    const auto pts = static_cast<int64_t>(timestampSeconds * GST_SECOND);
    GstClockTime stamp;
    {
        // Reading the clock and stamping share one lock, so two threads sending on the same track
        // cannot stamp out of order.
        std::lock_guard lock(track.mutex);
        GstClock* clock = gst_element_get_clock(pipeline_);
        const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) : 0;
        if (clock != nullptr) gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(pipeline_);
        // Running time is the clock less the base time: 5 s with a base of 2 s gives 3 s. The
        // times are unsigned, so a clock behind the base gives 0 instead of wrapping.
        stamp = track.stamper.stamp(pts, static_cast<int64_t>(now > base ? now - base : 0));
    }
    // Copies the frame, so the caller may reuse its memory on return.
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = stamp;
    // Decoding and presentation times are equal, as the constrained baseline profile has no
    // reordered frames.
    GST_BUFFER_DTS(buffer) = stamp;
    // Takes over the buffer whatever the result, so it is not released here.
    const GstFlowReturn result = gst_app_src_push_buffer(GST_APP_SRC(track.source), buffer);
    lastMediaSent_.store(steadyNanos());
    return result == GST_FLOW_OK ? "" : gst_flow_get_name(result);
}

std::string GstPeer::sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds) {
    return push(video_, data, size, timestampSeconds);
}

// Reduces push's reason to a bool: an empty string is success.
bool GstPeer::sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds) {
    return push(audio_, data, size, timestampSeconds).empty();
}

}  // namespace kavri_host::gst_peer_detail
