/*
 * Decodes H.264 access units with libavcodec into luma pictures and measures by PSNR how close two
 * pictures are. One context, frame and packet serve all decode() calls, so units go in stream
 * order: later pictures may build on earlier ones.
 */
#include "unit/media/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>

namespace kavri_host::testing {

H264Decoder::H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    // Frame threading would hand pictures out late, while decode() expects one right after its
    // packet.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool H264Decoder::decode(const std::vector<uint8_t>& accessUnit, Picture& picture) {
    if (av_new_packet(packet_, static_cast<int>(accessUnit.size())) < 0) return false;
    std::copy(accessUnit.begin(), accessUnit.end(), packet_->data);
    const int sent = avcodec_send_packet(context_, packet_);
    // Released before the checks, so that no early return keeps the buffer.
    av_packet_unref(packet_);
    if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return false;
    picture.width = frame_->width;
    picture.height = frame_->height;
    picture.key = frame_->key_frame != 0;
    // Rows are packed without the padding that linesize may include.
    picture.luma.resize(static_cast<size_t>(frame_->width) * frame_->height);
    for (int y = 0; y < frame_->height; ++y)
        std::copy_n(frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0], frame_->width,
                    picture.luma.begin() + static_cast<ptrdiff_t>(y) * frame_->width);
    av_frame_unref(frame_);
    return true;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t size) {
    double squares = 0;
    for (size_t i = 0; i < size; ++i) squares += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Equal pictures would divide by zero below.
    if (squares == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(size) / squares);
}

}  // namespace kavri_host::testing
