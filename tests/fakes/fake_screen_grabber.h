#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "platform/screen_grabber.h"

namespace kavri_host::testing {

// A source whose pictures are generated: pixel (x, y) of picture n has blue = x, green = y and
// red = n (each modulo 256), rows padded to a pitch of 4 x width + 64 bytes. The test changes its
// size, makes grabs fail, or closes it, from any thread.
class FakeScreenSource {
public:
    explicit FakeScreenSource(platform::PictureSize size) : size_(size) {}

    void resize(platform::PictureSize size) {
        std::lock_guard lock(mutex_);
        size_ = size;
        news_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        news_.notify_all();
    }
    void failGrabs(bool fail) {
        std::lock_guard lock(mutex_);
        failing_ = fail;
    }
    // While still, the grabber reports no change and the capture takes no pictures.
    void setStill(bool still) {
        std::lock_guard lock(mutex_);
        still_ = still;
        news_.notify_all();
    }
    bool changed() const {
        std::lock_guard lock(mutex_);
        return !still_ || touched_;
    }
    // One change of a still source, reported like the server's damage note: it wakes a waiting
    // capture and counts as changed until the next grab.
    void touch() {
        std::lock_guard lock(mutex_);
        touched_ = true;
        news_.notify_all();
    }
    // Like a screen whose server reports the pointer's moves too.
    void reportEveryChange(bool all) {
        std::lock_guard lock(mutex_);
        reportsAll_ = all;
    }
    bool reportsEveryChange() const {
        std::lock_guard lock(mutex_);
        return reportsAll_;
    }
    // How many times a capture waited for news that had not come yet.
    int waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void waitForChange(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (interrupted_ || !still_ || touched_) {
            interrupted_ = false;
            return;
        }
        ++waits_;
        waiting_ = true;
        const auto size = size_;
        const bool closed = closed_;
        news_.wait_for(lock, timeout,
                       [&] { return interrupted_ || touched_ || !still_ || size_ != size || closed_ != closed; });
        waiting_ = false;
        interrupted_ = false;
    }
    void interruptWait() {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        news_.notify_all();
    }
    int grabs() const {
        std::lock_guard lock(mutex_);
        return grabs_;
    }

    static uint8_t blue(int x) { return static_cast<uint8_t>(x); }
    static uint8_t green(int y) { return static_cast<uint8_t>(y); }

    std::optional<platform::PictureSize> size() const {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        return size_;
    }

    std::optional<platform::GrabbedPicture> grab(int width, int height, std::vector<uint8_t>& buffer) {
        std::lock_guard lock(mutex_);
        ++grabs_;
        touched_ = false;
        if (closed_ || failing_) return std::nullopt;
        width = std::min(width, size_.width);
        height = std::min(height, size_.height);
        const int pitch = 4 * width + 64;
        buffer.assign(static_cast<size_t>(pitch) * height, 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &buffer[static_cast<size_t>(y) * pitch + 4 * x];
                p[0] = blue(x);
                p[1] = green(y);
                p[2] = static_cast<uint8_t>(grabs_);
                p[3] = 0xFF;
            }
        return platform::GrabbedPicture{buffer.data(), pitch, width, height};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable news_;
    platform::PictureSize size_;
    bool closed_ = false;
    bool failing_ = false;
    bool still_ = false;
    bool touched_ = false;
    bool interrupted_ = false;
    bool waiting_ = false;
    bool reportsAll_ = false;
    int waits_ = 0;
    int grabs_ = 0;
};

class FakeScreenGrabber final : public platform::ScreenGrabber {
public:
    explicit FakeScreenGrabber(std::shared_ptr<FakeScreenSource> source) : source_(std::move(source)) {}
    std::optional<platform::PictureSize> sourceSize() override { return source_->size(); }
    std::optional<platform::GrabbedPicture> grab(int width, int height) override {
        return source_->grab(width, height, buffer_);
    }
    bool changed() override { return source_->changed(); }
    bool reportsEveryChange() const override { return source_->reportsEveryChange(); }
    void waitForChange(std::chrono::milliseconds timeout) override { source_->waitForChange(timeout); }
    void interruptWait() override { source_->interruptWait(); }

private:
    std::shared_ptr<FakeScreenSource> source_;
    std::vector<uint8_t> buffer_;
};

// Hands out grabbers of the sources registered for monitor names and window handles; nullptr for
// anything else.
class FakeScreenGrabberFactory final : public platform::ScreenGrabberFactory {
public:
    void addMonitor(const std::string& name, std::shared_ptr<FakeScreenSource> source) { monitors_[name] = source; }
    void addWindow(platform::WindowHandle window, std::shared_ptr<FakeScreenSource> source) {
        windows_[window] = source;
    }
    std::unique_ptr<platform::ScreenGrabber> forMonitor(const platform::Monitor& monitor) override {
        auto it = monitors_.find(monitor.name);
        return it == monitors_.end() ? nullptr : std::make_unique<FakeScreenGrabber>(it->second);
    }
    std::unique_ptr<platform::ScreenGrabber> forWindow(platform::WindowHandle window) override {
        auto it = windows_.find(window);
        return it == windows_.end() ? nullptr : std::make_unique<FakeScreenGrabber>(it->second);
    }

private:
    std::map<std::string, std::shared_ptr<FakeScreenSource>> monitors_;
    std::map<platform::WindowHandle, std::shared_ptr<FakeScreenSource>> windows_;
};

}  // namespace kavri_host::testing
