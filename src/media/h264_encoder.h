#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/video_encoder.h"

struct x264_t;

namespace kavri_host {

// H.264 for interactive screen sharing with x264: constant bit rate with a tight VBV buffer, one
// access unit out per picture in (zero latency, no B-frames), a key frame every 2 x fps pictures,
// Constrained Baseline, NV12 input, Annex-B output with the sequence header in every key frame.
class H264Encoder final : public VideoEncoder {
public:
    struct Tuning {
        // x264 speed preset: "ultrafast" keeps a 1080p picture within a few milliseconds on one core.
        std::string preset = "ultrafast";
        // Slice threads inside x264 (1 keeps the encoder on the pipeline's thread).
        int threads = 1;
        // Compute each picture's PSNR against its input (costs time: benchmarks only).
        bool measurePsnr = false;
    };

    H264Encoder();
    explicit H264Encoder(Tuning tuning);
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    bool open(int width, int height, int fps, int kbps) override;
    void close() override;
    bool encode(const Nv12Frame& picture, int64_t sampleTime, bool forceKeyFrame,
                std::vector<uint8_t>& output) override;
    bool setBitrate(int kbps) override;
    bool isOpen() const override { return encoder_ != nullptr; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int fps() const { return fps_; }
    // The last encoded picture's PSNR in dB (mean of Y, U and V) when measurePsnr is set, else 0.
    double lastPsnr() const { return lastPsnr_; }

private:
    void loadSequenceHeader();

    Tuning tuning_;
    x264_t* encoder_ = nullptr;
    // SPS and PPS in Annex-B form, read from the encoder when a key frame first lacks them.
    std::vector<uint8_t> sequenceHeader_;
    int width_ = 0;
    int height_ = 0;
    int fps_ = 30;
    double lastPsnr_ = 0;
};

}  // namespace kavri_host
