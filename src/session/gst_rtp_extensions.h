#pragma once

#include <gst/gst.h>

namespace kavri_host {

// Writes the playout delay extension (0..0) into every RTP packet leaving the given pad.
void addPlayoutDelay(GstPad* rtpSource);

}  // namespace kavri_host
