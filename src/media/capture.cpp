#include "media/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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
    enum class Turn { Grabbed, Unchanged, Gone };

    std::unique_ptr<platform::ScreenGrabber> grabber;
    std::shared_ptr<PacingClock> clock;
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
    std::atomic<bool> running{false};
    std::thread thread;

    void run();
    Turn deliverOne();
    // Ends whatever wait the capture thread is in; the flags it acts on are set before.
    void interruptWaits() {
        clock->wake();
        if (grabber) grabber->interruptWait();
    }
};

Capture::Impl::Turn Capture::Impl::deliverOne() {
    const auto content = grabber->sourceSize();
    if (!content) return Turn::Gone;
    platform::PictureSize area = *content;
    if (*content != contentSize) {
        contentSize = *content;
        area = {std::min(surfaceSize.width, content->width), std::min(surfaceSize.height, content->height)};
    } else if (!grabber->changed() && !grabAgain) {
        // Nothing new to show: the pipeline re-sends the last picture on its own.
        return Turn::Unchanged;
    }
    surfaceSize = *content;
    const auto picture = grabber->grab(area.width, area.height);
    grabAgain = !picture || area != *content;
    if (picture && callback && picture->width > 1 && picture->height > 1)
        callback(picture->pixels, picture->rowPitch, picture->width, picture->height);
    return Turn::Grabbed;
}

// The frame rate is a least interval since the last picture, not a fixed schedule: a change that
// comes after a quiet spell is grabbed the moment the server reports it, and only changes that
// follow a picture closely wait for the rest of the interval.
void Capture::Impl::run() {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    constexpr milliseconds kPausedCheck = std::chrono::seconds(1);
    deliveringCapture = this;
    std::optional<nanoseconds> lastGrab;
    bool gone = false;
    // Also waits until the starting thread has stored this thread's handle.
    std::unique_lock lock(mutex);
    while (running) {
        if (resumed.exchange(false)) {
            grabAgain = true;
            lastGrab.reset();
        }
        if (!active) {
            if ((gone = !grabber->sourceSize())) break;
            lock.unlock();
            clock->sleepFor(kPausedCheck);
            lock.lock();
            continue;
        }
        const nanoseconds interval = nanoseconds(std::chrono::seconds(1)) / std::max(1, fps.load());
        const nanoseconds now = clock->now();
        if (lastGrab && now < *lastGrab + interval) {
            lock.unlock();
            clock->sleepFor(std::chrono::ceil<milliseconds>(*lastGrab + interval - now));
            lock.lock();
            continue;
        }
        const Turn turn = deliverOne();
        if ((gone = turn == Turn::Gone)) break;
        if (turn == Turn::Grabbed) {
            lastGrab = now;
            continue;
        }
        // What the server does not report (the pointer's position, a closed window) is still
        // looked at once an interval; a source it reports everything of, only now and then.
        constexpr milliseconds kQuietLook = std::chrono::seconds(1);
        const nanoseconds wait = grabber->reportsEveryChange() ? std::max<nanoseconds>(kQuietLook, interval) : interval;
        lock.unlock();
        grabber->waitForChange(std::chrono::ceil<milliseconds>(wait));
        lock.lock();
    }
    if (gone) {
        logLine("capture: source closed");
        ended = true;
    }
}

Capture::Capture() : Capture(platform::makeScreenGrabberFactory()) {}

Capture::Capture(std::shared_ptr<platform::ScreenGrabberFactory> grabbers)
    : Capture(std::move(grabbers), makeSteadyPacingClock()) {}

Capture::Capture(std::shared_ptr<platform::ScreenGrabberFactory> grabbers, std::shared_ptr<PacingClock> clock)
    : grabbers_(std::move(grabbers)), impl_(std::make_shared<Impl>()) {
    impl_->clock = std::move(clock);
}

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
    impl_->clock->interrupt();
    if (impl_->grabber) impl_->grabber->interruptWait();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Capture::setFrameRate(int fps) { impl_->fps = std::max(1, fps); }

void Capture::setActive(bool active) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->active.exchange(active) == active) return;
        if (active) impl_->resumed = true;
    }
    impl_->interruptWaits();
}

bool Capture::ended() const { return impl_->ended; }

}  // namespace kavri_host
