#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sound_source.h"

namespace kavri_host::testing {

// Sound sources that replay what a test queues. Every source opened shares one state, so the test
// can change what the "PC" plays and see what was opened.
class FakeSoundSourceFactory final : public platform::SoundSourceFactory {
public:
    struct Packet {
        std::vector<uint8_t> bytes;
        std::size_t frames = 0;
        bool silent = false;
    };
    struct State {
        std::mutex mutex;
        platform::SoundFormat format;
        bool openFails = false;
        bool changeOnNextRead = false;  // the next read reports a changed device, once
        std::vector<int> openedTargets;
        std::deque<Packet> pending;  // handed out by the next read
    };

    std::unique_ptr<platform::SoundSource> open(int targetProcess, const std::atomic<bool>&) override {
        std::lock_guard lock(state->mutex);
        state->openedTargets.push_back(targetProcess);
        if (state->openFails) return nullptr;
        return std::make_unique<Source>(state, state->format);
    }

    std::vector<int> openedTargets() {
        std::lock_guard lock(state->mutex);
        return state->openedTargets;
    }

    std::shared_ptr<State> state = std::make_shared<State>();

private:
    class Source final : public platform::SoundSource {
    public:
        Source(std::shared_ptr<State> state, platform::SoundFormat format)
            : state_(std::move(state)), format_(format) {}
        platform::SoundFormat format() const override { return format_; }
        bool read(const std::function<void(const platform::SoundPacket&)>& onPacket) override {
            std::deque<Packet> packets;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->changeOnNextRead) {
                    state_->changeOnNextRead = false;
                    return false;
                }
                packets.swap(state_->pending);
            }
            for (const auto& packet : packets) onPacket({packet.bytes.data(), packet.frames, packet.silent});
            return true;
        }

    private:
        std::shared_ptr<State> state_;
        platform::SoundFormat format_;
    };
};

}  // namespace kavri_host::testing
