/*
 * Replaces power, link, window-closing and speaker calls with in-memory versions that answer with
 * what the test set. Only the power control locks and signals, so a test can wait for an action
 * performed on another thread; the others suit calls the test does not race with.
 */
#pragma once

#include "platform/pc_actions.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kavri_host::fakes {

// Records each power action it is asked to perform; a test can wait for them.
class FakePowerControl : public platform::PowerControl {
public:
    std::string failure;  // returned by perform

    std::string perform(const std::string& action) override {
        std::lock_guard lock(mutex_);
        performed_.push_back(action);
        changed_.notify_all();
        // The action is recorded even when a failure text is returned.
        return failure;
    }
    std::vector<std::string> performed() {
        std::lock_guard lock(mutex_);
        return performed_;
    }
    // Counts actions since construction, not since this call: with two already performed,
    // waitFor(2, ...) returns true at once. False means the limit passed first.
    bool waitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return performed_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> performed_;
};

class FakeLinkOpener : public platform::LinkOpener {
public:
    int result = 0;
    std::vector<std::string> opened;
    int open(const std::string& url) override {
        opened.push_back(url);
        return result;
    }
};

class FakeWindowCloser : public platform::WindowCloser {
public:
    int result = 0;
    std::vector<platform::WindowHandle> closed;
    int close(platform::WindowHandle window) override {
        closed.push_back(window);
        return result;
    }
};

class FakeSpeakerVolume : public platform::SpeakerVolume {
public:
    bool present = true;
    State state;
    std::optional<State> read() override { return present ? std::optional(state) : std::nullopt; }
    bool setLevel(double level) override {
        // The value is stored even while `present` is false; just the result tells the caller that
        // there is no speaker.
        state.level = level;
        return present;
    }
    bool setMuted(bool muted) override {
        state.muted = muted;
        return present;
    }
};

}  // namespace kavri_host::fakes
