#pragma once

#include <mutex>
#include <vector>

#include "media/video_encoder.h"

namespace kavri_host::testing {

// Records what the pipeline asks of its encoder. Output: an IDR access unit (with a sequence
// parameter set) when a key frame is forced or after an open, a normal one otherwise.
class FakeVideoEncoder final : public VideoEncoder {
public:
    struct Open {
        int width, height, fps, kbps;
        bool operator==(const Open&) const = default;
    };
    struct Encode {
        int width, height;
        int64_t sampleTime;
        bool forced;
        uint8_t firstLuma;
    };
    // Shared with the test, which keeps a pointer while the pipeline owns the encoder.
    struct Script {
        std::mutex mutex;
        std::vector<Open> opens;
        std::vector<Encode> encodes;
        std::vector<int> rates;  // bit rates set on an open stream
        int closes = 0;
        int failOpens = 0;          // that many opens fail
        bool ignoreForcedKey = false;
        bool emptyOutput = false;
        size_t unitBytes = 0;  // each output padded to this size, as a real encoder's at a high rate

        std::vector<Encode> encodesCopy() {
            std::lock_guard lock(mutex);
            return encodes;
        }
        std::vector<Open> opensCopy() {
            std::lock_guard lock(mutex);
            return opens;
        }
        std::vector<int> ratesCopy() {
            std::lock_guard lock(mutex);
            return rates;
        }
    };

    explicit FakeVideoEncoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    bool open(int width, int height, int fps, int kbps) override {
        std::lock_guard lock(script_->mutex);
        script_->opens.push_back({width, height, fps, kbps});
        open_ = false;
        if (script_->failOpens > 0) {
            --script_->failOpens;
            return false;
        }
        open_ = true;
        width_ = width;
        height_ = height;
        return true;
    }
    void close() override {
        std::lock_guard lock(script_->mutex);
        if (open_) ++script_->closes;
        open_ = false;
    }
    bool encode(const Nv12Frame& picture, int64_t sampleTime, bool forceKeyFrame,
                std::vector<uint8_t>& output) override {
        std::lock_guard lock(script_->mutex);
        output.clear();
        if (!open_ || picture.width != width_ || picture.height != height_) return false;
        script_->encodes.push_back({picture.width, picture.height, sampleTime, forceKeyFrame, picture.bytes[0]});
        if (script_->emptyOutput) return true;
        if (forceKeyFrame && !script_->ignoreForcedKey)
            output = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
        else
            output = {0, 0, 0, 1, 0x41, 0x9a};
        if (output.size() < script_->unitBytes) output.resize(script_->unitBytes, 0x5a);
        return true;
    }
    bool setBitrate(int kbps) override {
        std::lock_guard lock(script_->mutex);
        if (!open_) return false;
        script_->rates.push_back(kbps);
        return true;
    }
    bool isOpen() const override { return open_; }
    int width() const override { return width_; }
    int height() const override { return height_; }

private:
    std::shared_ptr<Script> script_;
    bool open_ = false;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace kavri_host::testing
