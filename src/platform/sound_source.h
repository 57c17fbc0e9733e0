#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kavri_host::platform {

// How an opened source delivers its samples: interleaved frames of `channels` samples each.
struct SoundFormat {
    int rate = 48000;
    int channels = 2;
    int bitsPerSample = 32;
    bool isFloat = true;
    bool perProcess = false;  // only the target process tree, not the whole PC
    bool operator==(const SoundFormat&) const = default;
};

// One packet of recorded frames, valid during the callback only. A silent packet's bytes mean nothing.
struct SoundPacket {
    const uint8_t* data = nullptr;
    std::size_t frames = 0;
    bool silent = false;
};

// An opened recording of what the PC plays. Used by one thread.
class SoundSource {
public:
    virtual ~SoundSource() = default;
    virtual SoundFormat format() const = 0;
    // Hands every packet that is ready now to `onPacket` without waiting for more. False when the
    // source or the playback device changed or failed, so the source must be opened again.
    virtual bool read(const std::function<void(const SoundPacket&)>& onPacket) = 0;
};

class SoundSourceFactory {
public:
    virtual ~SoundSourceFactory() = default;
    // The sound of process `targetProcess` and its descendants, or of the whole PC for 0. nullptr
    // when nothing can be opened now (the caller tries again later). Every wait is bounded, and ends
    // soon after `keepOpening` turns false.
    virtual std::unique_ptr<SoundSource> open(int targetProcess, const std::atomic<bool>& keepOpening) = 0;
};

// Recordings from the PulseAudio server the environment names (or the user's own): the monitor of
// the default sink, never a microphone.
std::shared_ptr<SoundSourceFactory> makePulseSoundSourceFactory();

}  // namespace kavri_host::platform
