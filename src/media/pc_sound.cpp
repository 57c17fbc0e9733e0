/*
 * A worker thread turns packets from a sound source into 48 kHz stereo floats and hands out one
 * Opus packet per 20 ms tick. run opens a source and capture works on it until reading fails, a
 * reopen is asked for or the run ends. The encoder and the Timeline belong to run, so buffered
 * sound, timestamps and ticks carry over a change of source, while the resampler starts anew.
 * Other threads steer the worker through atomics and the clock.
 */
#include "media/pc_sound.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/log.h"

namespace kavri_host {

namespace pc_sound {

namespace {

template <typename T>
T readSample(const uint8_t* data, std::size_t sampleIndex) {
    T value;
    // Copied rather than read through a cast pointer, since the byte buffer need not be aligned
    // for T.
    std::memcpy(&value, data + sampleIndex * sizeof(T), sizeof(T));
    return value;
}

float readChannel(const platform::SoundFormat& format, const uint8_t* data, std::size_t sampleIndex) {
    if (format.isFloat && format.bitsPerSample == 32) return readSample<float>(data, sampleIndex);
    if (format.isFloat && format.bitsPerSample == 64)
        return static_cast<float>(readSample<double>(data, sampleIndex));
    if (format.isFloat) return 0;
    // Full scale maps to [-1, 1): -32768 gives -1 and 16384 gives 0.5.
    if (format.bitsPerSample == 16) return static_cast<float>(readSample<int16_t>(data, sampleIndex)) / 32768.0f;
    // Divided as double so that rounding happens once, in the final narrowing to float.
    if (format.bitsPerSample == 32)
        return static_cast<float>(static_cast<double>(readSample<int32_t>(data, sampleIndex)) / 2147483648.0);
    return 0;
}

}  // namespace

StereoSample convertFrame(const platform::SoundFormat& format, const platform::SoundPacket& packet,
                          std::size_t index) {
    if (packet.silent || packet.data == nullptr || format.channels < 1 || index >= packet.frames) return {};
    const auto channels = static_cast<std::size_t>(format.channels);
    // Samples are interleaved, so frame 3 of a six-channel packet starts at sample 18.
    const float left = readChannel(format, packet.data, index * channels);
    const float right = channels >= 2 ? readChannel(format, packet.data, index * channels + 1) : left;
    return {left, right};
}

// A source that claims no rate gives no samples rather than an endless loop.
Resampler::Resampler(int sourceRate) : step_(sourceRate > 0 ? double(sourceRate) / kRate : 0) {}

// phase_ is where the next output lies between previous_ (0) and sample (1), counted in source
// samples. A 24 kHz source has step 0.5: the first call writes at 0, 0.5 and 1 and leaves phase
// 0.5, and later calls write two pairs each. At 96 kHz the step is 2, so every other call writes
// nothing.
void Resampler::push(StereoSample sample, std::vector<float>& pcm) {
    if (step_ <= 0) return;
    while (phase_ <= 1) {
        pcm.push_back(previous_.left + (sample.left - previous_.left) * static_cast<float>(phase_));
        pcm.push_back(previous_.right + (sample.right - previous_.right) * static_cast<float>(phase_));
        phase_ += step_;
    }
    // The new sample becomes position 0 of the next interval, so the phase moves back by one
    // source sample.
    phase_ -= 1;
    previous_ = sample;
}

// With tick 100 ms and now 130 ms the result is 120 ms, so short delays are caught up by ticks
// that need no sleep. With now 400 ms the tick would be 280 ms late, so it restarts at 400 ms.
std::chrono::nanoseconds nextTick(std::chrono::nanoseconds tick, std::chrono::nanoseconds now) {
    const auto next = tick + std::chrono::nanoseconds(kTick);
    return now - next > std::chrono::nanoseconds(kLateLimit) ? now : next;
}

void takeFrame(std::vector<float>& pcm, std::array<float, kFrameFloats>& frame) {
    const std::size_t taken = std::min(pcm.size(), kFrameFloats);
    std::copy_n(pcm.begin(), taken, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end(), 0.0f);
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(taken));
    // Measured after the frame is taken: 19200 floats left over are kept, one more empties the
    // buffer.
    if (pcm.size() > kBacklogFloats) pcm.clear();
}

}  // namespace pc_sound

using namespace pc_sound;

// The Opus encoder of one run: 48 kHz stereo music at 96 kbit/s.
class PcSound::Encoder {
public:
    Encoder() {
        encoder_ = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error_);
        if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(96000));
    }
    ~Encoder() {
        if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    bool ok() const { return encoder_ != nullptr; }
    int error() const { return error_; }
    // The packet of one 20 ms frame; empty when encoding failed.
    const std::vector<uint8_t>& encode(const std::array<float, kFrameFloats>& frame) {
        // 1500 bytes is the room offered to Opus, then the size is cut to what it wrote. The
        // buffer is reused, so the returned reference holds its content only until the next call.
        packet_.resize(1500);
        const int size = opus_encode_float(encoder_, frame.data(), kFrameSamples, packet_.data(),
                                           static_cast<opus_int32>(packet_.size()));
        packet_.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return packet_;
    }

private:
    OpusEncoder* encoder_ = nullptr;
    int error_ = OPUS_OK;
    std::vector<uint8_t> packet_;
};

struct PcSound::Timeline {
    std::vector<float> pcm;
    std::array<float, kFrameFloats> frame{};
    double timestamp = 0;
    // When the latest frame was due, on the scale of clock_; the next tick is counted from here.
    std::chrono::nanoseconds tick{0};
};

PcSound::PcSound(PacketFunction onPacket, std::shared_ptr<platform::SoundSourceFactory> sources,
                 std::unique_ptr<PacingClock> clock)
    : onPacket_(std::move(onPacket)), sources_(std::move(sources)), clock_(std::move(clock)) {}

PcSound::~PcSound() { stop(); }

void PcSound::start() {
    if (running_.exchange(true)) return;
    // An earlier stop leaves the clock interrupted, and without this no sleep of the new run would
    // wait.
    clock_->resume();
    thread_ = std::thread([this] { run(); });
}

void PcSound::stop() {
    // Cleared before the interrupt, so the thread finds it false when its sleep ends. Must not be
    // called from the packet callback, because the thread would then join itself.
    running_ = false;
    clock_->interrupt();
    if (thread_.joinable()) thread_.join();
}

void PcSound::setTarget(int processId) {
    // Stored before the flag, so that a thread which sees reopen_ also reads the new process id.
    targetProcess_ = processId;
    reopen_ = true;
}

void PcSound::run() {
    Encoder encoder;
    if (!encoder.ok()) {
        logLine("audio: Opus encoder unavailable (" + std::to_string(encoder.error()) + ")");
        return;
    }
    Timeline timeline;
    timeline.tick = clock_->now();
    // Requests made before this point are met by the first open below, which reads the target
    // anyway.
    reopen_ = false;
    while (running_) {
        const int target = targetProcess_;
        auto source = sources_->open(target, running_);
        if (!source || source->format().rate <= 0 || source->format().channels < 1) {
            // Tried again each second with the target read afresh; stop cuts the wait short.
            clock_->sleepFor(std::chrono::seconds(1));
            continue;
        }
        const auto format = source->format();
        if (format.perProcess)
            logLine("audio: capturing only the shared app's sound (process " + std::to_string(target) +
                    " and its children)");
        else
            logLine("audio: capturing the PC's sound (" + std::to_string(format.rate) + " Hz, " +
                    std::to_string(format.channels) + " ch" +
                    (format.isFloat ? std::string(", float") : ", " + std::to_string(format.bitsPerSample) + "-bit") +
                    ")");
        capture(*source, encoder, timeline);
        if (running_) logLine("audio: the source or the playback device changed; reopening");
    }
}

void PcSound::capture(platform::SoundSource& source, Encoder& encoder, Timeline& timeline) {
    const auto format = source.format();
    Resampler resampler(format.rate);
    const auto onPacket = [&](const platform::SoundPacket& packet) {
        for (std::size_t i = 0; i < packet.frames; ++i) resampler.push(convertFrame(format, packet, i), timeline.pcm);
    };
    while (running_) {
        // The exchange uses up the request, so one setTarget causes one reopening.
        if (reopen_.exchange(false)) return;
        if (!source.read(onPacket)) return;
        timeline.tick = nextTick(timeline.tick, clock_->now());
        encodeFrame(encoder, timeline);
        const auto wait = timeline.tick - clock_->now();
        // Rounded up because rounding down would wake before the tick. The extra part of a
        // millisecond doesn't add up, as the next tick is counted from this one and not from now.
        if (wait > std::chrono::nanoseconds(0))
            clock_->sleepFor(std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
}

void PcSound::encodeFrame(Encoder& encoder, Timeline& timeline) {
    takeFrame(timeline.pcm, timeline.frame);
    const auto& packet = encoder.encode(timeline.frame);
    if (!packet.empty() && soundOn_) onPacket_(packet, timeline.timestamp);
    // Advances for muted and failed frames too, so the next packet sent keeps its true place in
    // time.
    timeline.timestamp += 0.02;
}

}  // namespace kavri_host
