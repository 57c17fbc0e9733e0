#include "media/h264_encoder.h"

#include <x264.h>

#include <algorithm>
#include <string>

#include "app/log.h"
#include "media/nal_units.h"

namespace kavri_host {

namespace {

std::string describe(int width, int height, int fps, int kbps) {
    return std::to_string(width) + "x" + std::to_string(height) + " @" + std::to_string(fps) + "fps " +
           std::to_string(kbps) + "kbps";
}

// At most a quarter second of the target rate (and at least two frame intervals): an IDR never holds
// the stream back for longer than that, while the picture quality recovers within a few frames.
int vbvBufferKbit(int fps, int kbps) { return std::max(kbps / 4, 2 * kbps / fps); }

}  // namespace

H264Encoder::H264Encoder() : H264Encoder(Tuning{}) {}

H264Encoder::H264Encoder(Tuning tuning) : tuning_(std::move(tuning)) {}

H264Encoder::~H264Encoder() { close(); }

bool H264Encoder::open(int width, int height, int fps, int kbps) {
    close();
    width_ = width;
    height_ = height;
    fps_ = fps;
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || fps <= 0 || kbps <= 0) {
        logLine("encoder: cannot open " + describe(width, height, fps, kbps) + " (invalid parameters)");
        return false;
    }

    x264_param_t param;
    if (x264_param_default_preset(&param, tuning_.preset.c_str(), "zerolatency") < 0) {
        logLine("encoder: cannot open " + describe(width, height, fps, kbps) + " (unknown preset " +
                tuning_.preset + ")");
        return false;
    }
    param.i_log_level = X264_LOG_NONE;
    param.i_threads = std::max(1, tuning_.threads);
    param.b_sliced_threads = param.i_threads > 1;
    // x264 computes PSNR only at its info log level (it then prints a summary when closed).
    param.analyse.b_psnr = tuning_.measurePsnr ? 1 : 0;
    if (tuning_.measurePsnr) param.i_log_level = X264_LOG_INFO;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = static_cast<uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 10'000'000;
    // Rate control follows the nominal frame rate: a still screen re-sent once a second must not
    // be read as a drop in rate that deserves more bits per picture.
    param.b_vfr_input = 0;
    param.i_keyint_max = 2 * fps;
    param.i_bframe = 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.b_aud = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = vbvBufferKbit(fps, kbps);
    // The conversion produces BT.601 studio range; say so, so that decoders do not guess.
    param.vui.b_fullrange = 0;
    param.vui.i_colorprim = 6;
    param.vui.i_transfer = 6;
    param.vui.i_colmatrix = 6;
    if (x264_param_apply_profile(&param, "baseline") < 0) {
        logLine("encoder: cannot open " + describe(width, height, fps, kbps) + " (baseline profile refused)");
        return false;
    }
    encoder_ = x264_encoder_open(&param);
    if (encoder_ == nullptr) {
        logLine("encoder: cannot open " + describe(width, height, fps, kbps) + " (x264_encoder_open failed)");
        return false;
    }
    logLine("encoder: open " + describe(width, height, fps, kbps));
    return true;
}

bool H264Encoder::setBitrate(int kbps) {
    if (encoder_ == nullptr || kbps <= 0) return false;
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = vbvBufferKbit(fps_, kbps);
    return x264_encoder_reconfig(encoder_, &param) == 0;
}

void H264Encoder::close() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    sequenceHeader_.clear();
}

bool H264Encoder::encode(const Nv12Frame& picture, int64_t sampleTime, bool forceKeyFrame,
                         std::vector<uint8_t>& output) {
    output.clear();
    if (encoder_ == nullptr || picture.width != width_ || picture.height != height_ ||
        picture.bytes.size() != static_cast<size_t>(width_) * height_ * 3 / 2)
        return false;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 only reads the planes; its interface is not const-qualified.
    in.img.plane[0] = const_cast<uint8_t*>(picture.luma());
    in.img.plane[1] = const_cast<uint8_t*>(picture.chroma());
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = width_;
    in.i_pts = sampleTime;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return false;
    lastPsnr_ = tuning_.measurePsnr && size > 0 ? out.prop.f_psnr_avg : 0;
    // x264 lays the NAL units of one picture out back to back.
    if (size > 0 && count > 0) output.assign(nals[0].p_payload, nals[0].p_payload + size);

    const uint32_t mask = nalTypeMask(output);
    if ((mask & 0xA0) == 0x20) {
        if (sequenceHeader_.empty()) loadSequenceHeader();
        prependSequenceHeader(output, sequenceHeader_);
    }
    return true;
}

void H264Encoder::loadSequenceHeader() {
    sequenceHeader_.clear();
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
            sequenceHeader_.insert(sequenceHeader_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    if (!isUsableSequenceHeader(sequenceHeader_)) sequenceHeader_.clear();
}

}  // namespace kavri_host
