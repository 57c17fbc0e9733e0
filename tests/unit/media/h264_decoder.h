#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kavri_host::testing {

// A decoder from outside the product, to check what the encoder sends.
class H264Decoder {
public:
    struct Picture {
        int width = 0;
        int height = 0;
        bool key = false;
        std::vector<uint8_t> luma;  // width bytes per row
    };

    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one access unit on its own; false when the decoder rejects it or shows no picture.
    bool decode(const std::vector<uint8_t>& accessUnit, Picture& picture);

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// Peak signal-to-noise ratio of two planes of equal size, in dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace kavri_host::testing
