#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/pacing_clock.h"
#include "platform/sound_source.h"

namespace kavri_host {

namespace pc_sound {

inline constexpr int kRate = 48000;
inline constexpr int kFrameSamples = 960;                 // per channel: 20 ms
inline constexpr std::size_t kFrameFloats = 2 * kFrameSamples;
inline constexpr std::size_t kBacklogFloats = 10 * kFrameFloats;  // 200 ms
inline constexpr auto kTick = std::chrono::milliseconds(20);
inline constexpr auto kLateLimit = std::chrono::milliseconds(200);

struct StereoSample {
    float left = 0;
    float right = 0;
    bool operator==(const StereoSample&) const = default;
};

// Frame `index` of a packet as a stereo pair: mono is copied to both sides, channels past the second
// are ignored, silent packets and sample formats other than float, 16-bit and 32-bit integers give 0.
StereoSample convertFrame(const platform::SoundFormat& format, const platform::SoundPacket& packet,
                          std::size_t index);

// Linear interpolation from the source's rate to 48 kHz; its state carries across packets.
class Resampler {
public:
    explicit Resampler(int sourceRate);
    // Appends the 48 kHz samples up to `sample` to `pcm` as interleaved left, right.
    void push(StereoSample sample, std::vector<float>& pcm);

private:
    double step_;
    double phase_ = 0;
    StereoSample previous_;
};

// The tick after `tick`, moved to `now` when the thread fell more than 200 ms behind.
std::chrono::nanoseconds nextTick(std::chrono::nanoseconds tick, std::chrono::nanoseconds now);

// Moves the oldest 20 ms of `pcm` into `frame` (silence where too little is buffered) and drops the
// whole rest when more than 200 ms would stay behind.
void takeFrame(std::vector<float>& pcm, std::array<float, kFrameFloats>& frame);

}  // namespace pc_sound

// Sends what the PC plays as 20 ms Opus packets, on its own thread, from start until stop.
class PcSound {
public:
    using PacketFunction = std::function<void(const std::vector<uint8_t>& packet, double timestampSeconds)>;

    PcSound(PacketFunction onPacket, std::shared_ptr<platform::SoundSourceFactory> sources,
            std::unique_ptr<PacingClock> clock);
    ~PcSound();
    PcSound(const PcSound&) = delete;
    PcSound& operator=(const PcSound&) = delete;

    void start();
    void stop();
    // Muting keeps capturing and encoding, so the timeline keeps pace with real time.
    void setSoundOn(bool on) { soundOn_ = on; }
    bool soundOn() const { return soundOn_; }
    // 0 for the whole PC; the source is opened again on the thread's next turn.
    void setTarget(int processId);

private:
    class Encoder;
    struct Timeline;

    void run();
    // Captures from one opened source until it must be opened again or the run ends.
    void capture(platform::SoundSource& source, Encoder& encoder, Timeline& timeline);
    void encodeFrame(Encoder& encoder, Timeline& timeline);

    PacketFunction onPacket_;
    std::shared_ptr<platform::SoundSourceFactory> sources_;
    std::unique_ptr<PacingClock> clock_;
    std::atomic<bool> running_{false};
    std::atomic<bool> soundOn_{true};
    std::atomic<int> targetProcess_{0};
    std::atomic<bool> reopen_{false};
    std::thread thread_;
};

}  // namespace kavri_host
