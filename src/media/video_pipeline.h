#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/bitrate_adapter.h"
#include "media/nv12_frame.h"
#include "media/pacing_clock.h"
#include "media/video_encoder.h"

namespace kavri_host {

// Receives each access unit with its timestamp in seconds since the pipeline started and whether it
// holds a key frame; runs on the encoding thread.
using EncodedOutput = std::function<void(const std::vector<uint8_t>& accessUnit, double timestamp, bool isKeyFrame)>;

// The frame rate, bit rate and picture halving the viewer asked for.
struct VideoQuality {
    int fps = 30;
    int kbps = 2500;
    bool halveLarge = false;
    bool operator==(const VideoQuality&) const = default;
};

// The viewer's named levels: "data" (15 fps, 700 kbps, pictures wider than 1280 halved), "sharp"
// (30 fps, 6000 kbps); anything else gives the defaults.
VideoQuality qualityForLevel(const std::string& level, int defaultFps, int defaultKbps);

// Between the capture and the video track: converts each captured picture to NV12 on the capturing
// thread, keeps only the newest, and encodes at most one picture per frame interval on its own
// thread. A still screen is re-sent once a second; key-frame requests are served on the next turn.
class VideoPipeline {
public:
    VideoPipeline(int fps, int kbps, EncodedOutput output);
    // With another encoder or clock (tests, benchmarks).
    VideoPipeline(int fps, int kbps, EncodedOutput output, std::unique_ptr<VideoEncoder> encoder,
                  std::unique_ptr<PacingClock> clock);
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // Starts the encoding thread; nothing when it already runs.
    void start();
    // Ends and joins the encoding thread, which closes the encoder.
    void stop();
    // A BGRA picture from the capture: becomes the pending picture. Safe from several threads (the
    // captures of an old and a new source may overlap during a switch).
    void submit(const uint8_t* pixels, int rowPitch, int width, int height);
    // The next encoded picture is a key frame (a new viewer, a new source).
    void requestKeyframe();
    // A key frame to recover from lost packets: served at the earliest 500 ms after the last key
    // frame, so that a burst of loss reports does not fill the line with key frames.
    void requestRecoveryKeyframe();
    // Inactive (nobody watches): pictures are dropped, the encoder closes, their memory goes back
    // to the system, and nothing is encoded or re-sent. Active again: the next picture is a key
    // frame. Called from one thread at a time.
    void setActive(bool active);
    // Forgets the pictures held (the source is gone): nothing is re-sent until a new one arrives.
    void dropPictures();
    // The frame rate pictures are taken and encoded at: the level's, or less on a poor link.
    int frameRate() const;
    // Takes effect with the next encoded picture: the encoder reopens with the new values, and the
    // link's budget starts again from them.
    void setQuality(int fps, int kbps, bool halveLarge);
    // One receiver report from the viewer: the bit rate, then the frame rate, then the picture size
    // follow the link within the level's bounds (the bit rate changes without a new key frame).
    void onLinkReport(const LinkReport& report);
    // A new viewer's link: the budget starts again from the level's values.
    void resetLink();
    // A level from the viewer's {"t":"quality","level":…} message.
    void applyQualityLevel(const std::string& level);

    uint64_t framesEncoded() const { return framesEncoded_; }
    uint64_t keyFramesEncoded() const { return keyFramesEncoded_; }

private:
    void run();
    void encodeOne(const Nv12Frame& picture, double timestamp);
    // Sleeps until the deadline; a new picture or a key frame request ends the sleep early once a
    // whole interval has passed since the last encoded picture (`earliest`).
    void waitForNextTurn(std::chrono::nanoseconds deadline, std::chrono::nanoseconds earliest);
    bool hasWork();
    // The bit rate asked of the encoder: the link's budget, scaled up when fewer pictures than the
    // stream's nominal rate are encoded, since its rate control counts bits per nominal picture.
    int encoderKbps() const;
    void logBudget(const LinkBudget& budget);

    const int defaultFps_;
    const int defaultKbps_;
    std::atomic<int> fps_;
    std::atomic<int> kbps_;
    std::atomic<bool> halveLarge_{false};
    std::atomic<bool> reconfigure_{false};
    std::mutex linkMutex_;  // guards adapter_, loggedBudget_ and the previous report's send count
    std::optional<BitrateAdapter> adapter_;
    LinkBudget loggedBudget_;
    std::optional<std::chrono::nanoseconds> previousReport_;
    uint64_t bytesAtPreviousReport_ = 0;
    std::atomic<uint64_t> bytesEncoded_{0};
    std::atomic<int> linkKbps_{0};  // 0: no budget from the link, the level's values hold
    std::atomic<int> linkFps_{0};
    std::atomic<bool> linkHalved_{false};
    std::atomic<bool> rateChanged_{false};
    Nv12Frame half_;  // encoding thread
    EncodedOutput output_;
    std::unique_ptr<VideoEncoder> encoder_;  // encoding thread
    std::unique_ptr<PacingClock> clock_;
    std::mutex mutex_;  // guards pending_, newPicture_ and the hand-over through them
    Nv12Frame pending_;
    std::mutex conversionMutex_;  // guards conversion_: one conversion at a time
    Nv12Frame conversion_;
    bool newPicture_ = false;
    bool dropCurrent_ = false;  // guarded by mutex_: the encoding thread forgets current_
    std::atomic<bool> keyFrameRequested_{true};
    std::atomic<bool> recoveryRequested_{false};
    std::atomic<bool> active_{true};
    std::optional<std::chrono::nanoseconds> lastKeyFrame_;  // encoding thread
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> framesEncoded_{0};
    std::atomic<uint64_t> keyFramesEncoded_{0};
    Nv12Frame current_;               // encoding thread: the newest picture taken over, encoded last
    std::vector<uint8_t> accessUnit_;  // encoding thread
    std::thread thread_;
};

}  // namespace kavri_host
