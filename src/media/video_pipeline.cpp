#include "media/video_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/log.h"
#include "media/h264_encoder.h"
#include "media/nal_units.h"
#include "media/nv12_convert.h"
#include "platform/process_memory.h"

namespace kavri_host {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {
constexpr int kHalveAbove = 1280;
// On a poor link pictures wider than this are halved once the frame rate is at its floor.
constexpr int kLinkHalveAbove = 640;
constexpr auto kRecoveryKeyFrameGap = milliseconds(500);
// The least the link may take the bit rate and the frame rate down to (a level below keeps its own).
constexpr int kLinkFloorKbps = 250;
constexpr int kLinkFloorFps = 10;
// Bit-rate changes smaller than this share of the last logged one are not logged.
constexpr double kLoggedRateStep = 0.1;
}  // namespace

VideoQuality qualityForLevel(const std::string& level, int defaultFps, int defaultKbps) {
    if (level == "data") return {15, 700, true};
    if (level == "sharp") return {30, 6000, false};
    return {defaultFps, defaultKbps, false};
}

VideoPipeline::VideoPipeline(int fps, int kbps, EncodedOutput output)
    : VideoPipeline(fps, kbps, std::move(output), std::make_unique<H264Encoder>(), makeSteadyPacingClock()) {}

VideoPipeline::VideoPipeline(int fps, int kbps, EncodedOutput output, std::unique_ptr<VideoEncoder> encoder,
                             std::unique_ptr<PacingClock> clock)
    : defaultFps_(fps),
      defaultKbps_(kbps),
      fps_(fps),
      kbps_(kbps),
      output_(std::move(output)),
      encoder_(std::move(encoder)),
      clock_(std::move(clock)) {}

VideoPipeline::~VideoPipeline() { stop(); }

void VideoPipeline::start() {
    if (running_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    clock_->resume();
    thread_ = std::thread([this] { run(); });
}

void VideoPipeline::stop() {
    running_ = false;
    clock_->interrupt();
    if (thread_.joinable()) thread_.join();
}

void VideoPipeline::submit(const uint8_t* pixels, int rowPitch, int width, int height) {
    // Converting outside the hand-over lock keeps the encoding thread from waiting on it.
    std::lock_guard conversion(conversionMutex_);
    bgraToNv12(pixels, rowPitch, width, height, conversion_);
    if (conversion_.empty()) return;
    std::lock_guard lock(mutex_);
    // The old pending picture's memory is reused by the next conversion.
    std::swap(conversion_, pending_);
    newPicture_ = true;
    clock_->wake();
}

void VideoPipeline::requestKeyframe() {
    keyFrameRequested_ = true;
    clock_->wake();
}

void VideoPipeline::requestRecoveryKeyframe() {
    recoveryRequested_ = true;
    clock_->wake();
}

void VideoPipeline::setActive(bool active) {
    if (active_ == active) return;
    // The pictures go before the encoding thread pauses, so that it hands back their memory too.
    if (active) keyFrameRequested_ = true;
    else dropPictures();
    active_ = active;
    clock_->wake();
}

void VideoPipeline::dropPictures() {
    std::lock_guard conversion(conversionMutex_);
    conversion_ = Nv12Frame{};
    std::lock_guard lock(mutex_);
    newPicture_ = false;
    pending_ = Nv12Frame{};
    dropCurrent_ = true;
    clock_->wake();
}

int VideoPipeline::frameRate() const {
    const int link = linkFps_;
    return link > 0 ? std::min(fps_.load(), link) : fps_.load();
}

int VideoPipeline::encoderKbps() const {
    const int link = linkKbps_;
    const int kbps = link > 0 ? link : kbps_.load();
    return static_cast<int>(static_cast<int64_t>(kbps) * fps_ / std::max(frameRate(), 1));
}

void VideoPipeline::resetLink() {
    std::lock_guard lock(linkMutex_);
    adapter_.reset();
    loggedBudget_ = {};
    previousReport_.reset();
    linkKbps_ = 0;
    linkFps_ = 0;
    linkHalved_ = false;
    rateChanged_ = true;
}

void VideoPipeline::onLinkReport(const LinkReport& report) {
    std::lock_guard lock(linkMutex_);
    if (!adapter_) {
        const LinkBudget target{kbps_, fps_};
        adapter_.emplace(target, LinkBudget{std::min(kLinkFloorKbps, target.kbps), std::min(kLinkFloorFps, target.fps)});
        loggedBudget_ = target;
    }
    const nanoseconds now = clock_->now();
    const uint64_t bytes = bytesEncoded_;
    std::optional<double> sentKbps;
    if (previousReport_ && now > *previousReport_)
        sentKbps = static_cast<double>(bytes - bytesAtPreviousReport_) * 8 / 1000 /
                            std::chrono::duration<double>(now - *previousReport_).count();
    previousReport_ = now;
    bytesAtPreviousReport_ = bytes;
    const LinkBudget budget = adapter_->onReport(now, report, sentKbps);
    if (budget.kbps != linkKbps_ || budget.fps != linkFps_ || budget.halved != linkHalved_) {
        linkKbps_ = budget.kbps;
        linkFps_ = budget.fps;
        linkHalved_ = budget.halved;
        rateChanged_ = true;
    }
    logBudget(budget);
}

void VideoPipeline::logBudget(const LinkBudget& budget) {
    const bool rateMoved = std::abs(budget.kbps - loggedBudget_.kbps) >= kLoggedRateStep * loggedBudget_.kbps ||
                           (budget.kbps == kbps_ && loggedBudget_.kbps != kbps_);
    if (!rateMoved && budget.fps == loggedBudget_.fps && budget.halved == loggedBudget_.halved) return;
    loggedBudget_ = budget;
    logLine("video: link budget " + std::to_string(budget.kbps) + " kbps, " + std::to_string(budget.fps) + " fps" +
            (budget.halved ? ", picture halved" : ""));
}

void VideoPipeline::setQuality(int fps, int kbps, bool halveLarge) {
    // The viewer repeats its level when its control channel opens: the same values again must not
    // cost a reopened encoder and an extra key frame.
    const bool same = fps_ == fps && kbps_ == kbps && halveLarge_ == halveLarge;
    fps_ = fps;
    kbps_ = kbps;
    halveLarge_ = halveLarge;
    if (!same) {
        reconfigure_ = true;
        resetLink();
    }
    logLine("video: quality " + std::to_string(fps) + " fps, " + std::to_string(kbps) + " kbps" +
            (halveLarge ? ", large pictures halved" : ""));
}

void VideoPipeline::applyQualityLevel(const std::string& level) {
    const VideoQuality quality = qualityForLevel(level, defaultFps_, defaultKbps_);
    setQuality(quality.fps, quality.kbps, quality.halveLarge);
}

void VideoPipeline::run() {
    constexpr milliseconds kDay = std::chrono::hours(24);
    const nanoseconds start = clock_->now();
    nanoseconds lastEncoded = start;
    bool paused = false;
    while (running_) {
        const nanoseconds now = clock_->now();
        const auto interval = std::chrono::microseconds(1'000'000 / std::max(frameRate(), 1));
        bool encode = false;
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(dropCurrent_, false)) current_ = Nv12Frame{};
        }
        if (!active_) {
            // Nobody watches: nothing to encode until a viewer comes (which wakes this sleep), and
            // the memory the viewer's pictures and encoder took goes back to the system.
            if (!paused) {
                paused = true;
                encoder_->close();
                half_ = Nv12Frame{};
                platform::releaseFreedMemory();
            }
            clock_->sleepFor(kDay);
            continue;
        }
        paused = false;
        if (recoveryRequested_ && (!lastKeyFrame_ || now - *lastKeyFrame_ >= kRecoveryKeyFrameGap) &&
            recoveryRequested_.exchange(false))
            keyFrameRequested_ = true;
        const bool force = keyFrameRequested_ || now - lastEncoded > std::chrono::seconds(1);
        {
            std::lock_guard lock(mutex_);
            if (newPicture_) {
                // Swapped rather than copied: the picture encoded last stays here for re-sends, and
                // its buffer goes back to the capture side for a later conversion.
                std::swap(pending_, current_);
                newPicture_ = false;
                encode = true;
            } else {
                encode = force && !current_.empty();
            }
        }
        if (encode) {
            encodeOne(current_, std::chrono::duration<double>(now - start).count());
            lastEncoded = now;
        }
        waitForNextTurn(now + interval, lastEncoded + interval);
    }
    encoder_->close();
}

// A picture that changes while the loop sleeps goes out as soon as the frame rate allows, not at the
// loop's next fixed turn: that turn's phase has nothing to do with the capture's, so waiting for it
// would add up to a whole interval to what the viewer sees.
void VideoPipeline::waitForNextTurn(nanoseconds deadline, nanoseconds earliest) {
    constexpr milliseconds kDay = std::chrono::hours(24);
    while (running_) {
        const nanoseconds now = clock_->now();
        if (now >= deadline) return;
        const bool work = hasWork();
        if (work && now >= earliest) return;
        const nanoseconds until = work ? earliest : deadline;
        clock_->sleepFor(std::min(std::chrono::ceil<milliseconds>(until - now), kDay));
    }
}

bool VideoPipeline::hasWork() {
    std::lock_guard lock(mutex_);
    // A key frame request can only be served once there is a picture.
    return newPicture_ || (keyFrameRequested_ && !current_.empty());
}

void VideoPipeline::encodeOne(const Nv12Frame& full, double timestamp) {
    const Nv12Frame* picture = &full;
    if ((halveLarge_ && full.width > kHalveAbove) || (linkHalved_ && full.width > kLinkHalveAbove)) {
        halveNv12(full, half_);
        picture = &half_;
    }
    bool forceKey = keyFrameRequested_.exchange(false);
    if (reconfigure_.exchange(false)) encoder_->close();
    const bool rateChanged = rateChanged_.exchange(false);
    if (!encoder_->isOpen() || encoder_->width() != picture->width || encoder_->height() != picture->height) {
        // A failed open drops this picture; the next one tries again.
        if (!encoder_->open(picture->width, picture->height, fps_, encoderKbps())) return;
        forceKey = true;
    } else if (rateChanged && !encoder_->setBitrate(encoderKbps())) {
        // The stream would not take the new rate: a new one does, at the cost of a key frame.
        if (!encoder_->open(picture->width, picture->height, fps_, encoderKbps())) return;
        forceKey = true;
    }
    const auto sampleTime = static_cast<int64_t>(timestamp * 10'000'000);
    if (!encoder_->encode(*picture, sampleTime, forceKey, accessUnit_) || accessUnit_.empty()) {
        // Nothing went out: the key frame this picture owed is still owed.
        if (forceKey) keyFrameRequested_ = true;
        return;
    }
    const bool isKey = hasNalType(nalTypeMask(accessUnit_), kNalIdrSlice);
    ++framesEncoded_;
    bytesEncoded_ += accessUnit_.size();
    if (isKey) {
        ++keyFramesEncoded_;
        lastKeyFrame_ = clock_->now();
    }
    if (forceKey && !isKey) keyFrameRequested_ = true;
    output_(accessUnit_, timestamp, isKey);
}

}  // namespace kavri_host
