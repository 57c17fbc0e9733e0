#pragma once

#include <cstdint>
#include <vector>

#include "media/nv12_frame.h"

namespace kavri_host {

// What the video pipeline needs of an H.264 encoder; one thread makes every call.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Closes any open stream and opens one for this size, rate and bit rate.
    virtual bool open(int width, int height, int fps, int kbps) = 0;
    virtual void close() = 0;
    // One picture in; on true `output` holds the Annex-B access unit produced for it (possibly
    // empty). `sampleTime` is in 100-nanosecond units. False for a picture of another size than the
    // open stream, or when closed.
    virtual bool encode(const Nv12Frame& picture, int64_t sampleTime, bool forceKeyFrame,
                        std::vector<uint8_t>& output) = 0;
    // A new bit rate for the open stream, without a new key frame; false when closed or refused.
    virtual bool setBitrate(int kbps) = 0;
    virtual bool isOpen() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
};

}  // namespace kavri_host
