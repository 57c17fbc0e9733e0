/*
 * Hangs a probe on a pad so that RTP packets, whether they pass singly or in lists, get a zero
 * playout delay written into their header on the way through.
 */
#include "session/gst_rtp_extensions.h"

#include "session/gst_peer.h"

#include <gst/rtp/gstrtpbuffer.h>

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

// Making a buffer or list writable may yield a copy, so the result goes back into info->data or
// the list slot; otherwise the packet without the extension would travel on. A packet that cannot
// take the extension still passes, since the result of writePlayoutDelay does not decide what the
// probe returns.
GstPadProbeReturn onPackets(GstPad*, GstPadProbeInfo* info, gpointer) {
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

}  // namespace

void addPlayoutDelay(GstPad* rtpSource) {
    gst_pad_add_probe(rtpSource, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onPackets, nullptr, nullptr);
}

}  // namespace kavri_host
