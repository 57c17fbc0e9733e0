#pragma once

#include <mutex>

#include "media/pc_sound.h"

namespace kavri_host {

// The run's PC sound as the control thread may reach it: only while it exists, since the run takes it
// out of the slot before taking it down.
class SoundSlot {
public:
    void set(PcSound* sound) {
        std::lock_guard lock(mutex_);
        sound_ = sound;
    }
    void setSoundOn(bool on) {
        std::lock_guard lock(mutex_);
        if (sound_ != nullptr) sound_->setSoundOn(on);
    }

private:
    std::mutex mutex_;
    PcSound* sound_ = nullptr;
};

}  // namespace kavri_host
