#include "media/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/log.h"

namespace kavri_host {

namespace {
// The capture whose thread this is, to recognise a stop from inside the frame callback.
thread_local const Capture::Impl* deliveringCapture = nullptr;
}  // namespace

struct Capture::Impl {
    std::unique_ptr<platform::ScreenGrabber> grabber;
    // The size pictures were last taken at, and the source's size when last looked at: when the
    // source changes size, the picture that notices is taken at the smaller of the two.
    platform::PictureSize surfaceSize;
    platform::PictureSize contentSize;
    // The last picture was taken at a size between two, or could not be taken: take the next one
    // even if the source reports no change.
    bool grabAgain = false;
    FrameCallback callback;
    std::atomic<int> fps{30};
    std::atomic<bool> active{true};
    std::atomic<bool> resumed{false};
    std::atomic<bool> ended{false};
    // Serialises delivery against stop.
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> running{false};
    std::thread thread;

    void run();
    // One picture; false when the source is gone.
    bool deliverOne();
};

bool Capture::Impl::deliverOne() {
    const auto content = grabber->sourceSize();
    if (!content) return false;
    platform::PictureSize area = *content;
    if (*content != contentSize) {
        contentSize = *content;
        area = {std::min(surfaceSize.width, content->width), std::min(surfaceSize.height, content->height)};
    } else if (!grabber->changed() && !grabAgain) {
        // Nothing new to show: the pipeline re-sends the last picture on its own.
        return true;
    }
    surfaceSize = *content;
    const auto picture = grabber->grab(area.width, area.height);
    grabAgain = !picture || area != *content;
    if (picture && callback && picture->width > 1 && picture->height > 1)
        callback(picture->pixels, picture->rowPitch, picture->width, picture->height);
    return true;
}

void Capture::Impl::run() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPausedCheck = std::chrono::seconds(1);
    deliveringCapture = this;
    auto next = Clock::now();
    // Also waits until the starting thread has stored this thread's handle.
    std::unique_lock lock(mutex);
    while (running) {
        if (resumed.exchange(false)) grabAgain = true;
        const bool delivering = active.load();
        if (delivering ? !deliverOne() : !grabber->sourceSize()) {
            logLine("capture: source closed");
            ended = true;
            return;
        }
        const auto interval = delivering ? std::chrono::microseconds(1'000'000 / std::max(1, fps.load()))
                                         : std::chrono::duration_cast<std::chrono::microseconds>(kPausedCheck);
        // A late picture moves the schedule instead of bunching up the next ones.
        next = std::max(next + interval, Clock::now());
        wake.wait_until(lock, next, [this, delivering] { return !running || active.load() != delivering; });
        if (active.load() && !delivering) next = Clock::now();
    }
}

Capture::Capture() : Capture(platform::makeScreenGrabberFactory()) {}

Capture::Capture(std::shared_ptr<platform::ScreenGrabberFactory> grabbers)
    : grabbers_(std::move(grabbers)), impl_(std::make_shared<Impl>()) {}

Capture::~Capture() { stop(); }

bool Capture::startMonitor(const platform::Monitor& monitor, FrameCallback callback) {
    auto grabber = grabbers_ ? grabbers_->forMonitor(monitor) : nullptr;
    if (!grabber) {
        logLine("capture: cannot capture monitor " + monitor.name);
        return false;
    }
    return begin(std::move(grabber), std::move(callback));
}

bool Capture::startWindow(platform::WindowHandle window, FrameCallback callback) {
    auto grabber = grabbers_ ? grabbers_->forWindow(window) : nullptr;
    if (!grabber) {
        std::ostringstream id;
        id << "0x" << std::hex << window;
        logLine("capture: cannot capture window " + id.str());
        return false;
    }
    return begin(std::move(grabber), std::move(callback));
}

bool Capture::begin(std::unique_ptr<platform::ScreenGrabber> grabber, FrameCallback callback) {
    if (impl_->running || impl_->thread.joinable()) return false;
    const auto size = grabber->sourceSize();
    if (!size) {
        logLine("capture: source closed");
        return false;
    }
    impl_->grabber = std::move(grabber);
    impl_->callback = std::move(callback);
    impl_->surfaceSize = impl_->contentSize = *size;
    impl_->grabAgain = true;  // the first picture is always taken
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = true;
        // The thread keeps the state alive, so that it may also end on its own after a stop from
        // the frame callback.
        impl_->thread = std::thread([impl = impl_] { impl->run(); });
    }
    logLine("capture: started " + std::to_string(size->width) + "x" + std::to_string(size->height));
    return true;
}

void Capture::stop() {
    if (deliveringCapture == impl_.get()) {
        // Called from the frame callback: the delivery in progress holds the lock.
        impl_->running = false;
        if (impl_->thread.joinable()) impl_->thread.detach();
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = false;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Capture::setFrameRate(int fps) { impl_->fps = std::max(1, fps); }

void Capture::setActive(bool active) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->active.exchange(active) == active) return;
        if (active) impl_->resumed = true;
    }
    impl_->wake.notify_all();
}

bool Capture::ended() const { return impl_->ended; }

}  // namespace kavri_host
