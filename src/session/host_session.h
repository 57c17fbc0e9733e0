#pragma once

#include "session/ice_configuration.h"
#include "session/peer_connection.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavri_host {

// The WebRTC side of one host run: at most one peer connection at a time, built for the current
// viewer, rebuilt when it fails (up to a limit), with the media senders and the control channel.
class HostSession {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct Callbacks {
        // The viewer lost pictures and asks for a key frame.
        std::function<void()> onKeyframeRequest;
        // What the current viewer's receiver reports say about the video's path.
        std::function<void(const ReceiverReport&)> onReceiverReport;
        std::function<void(const nlohmann::json&)> onControlMessage;
        std::function<void(const uint8_t*, std::size_t)> onControlBinary;
        std::function<void()> onControlOpen;
        std::function<void()> onControlClosed;
        // The current viewer's video track opened: pictures are wanted, starting with a key frame.
        std::function<void()> onVideoOpen;
        // A signal waits in the queue: whoever flushes it should not wait for its next turn. Runs
        // under the session's lock, so it must not call back into the session.
        std::function<void()> onSignalQueued;
    };

    // One peer connection and what the session knows about it; shared with the callbacks, which
    // hold it weakly. Its fields are guarded by the session lock.
    struct Peer {
        std::shared_ptr<PeerConnection> connection;
        std::vector<std::pair<std::string, std::string>> earlyCandidates;  // (candidate, mid)
        bool answerApplied = false;
        bool offerSent = false;
        PeerState state = PeerState::New;
        TimePoint stateSince;
        TimePoint created;
        uint32_t ssrc = 0;
    };

    static constexpr uint32_t kSsrcBase = 0x4B480000;
    static constexpr int kMaxRebuilds = 8;
    static constexpr std::size_t kMaxEarlyCandidates = 64;
    static constexpr std::size_t kMaxDevices = 32;

    HostSession(std::shared_ptr<PeerFactory> factory, IceConfiguration ice, std::string streamSessionId,
                Callbacks callbacks, Clock clock = {});
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // False (and nothing changed) when no peer could be made.
    bool build(const std::string& viewer, const std::string& reason);
    // The ICE servers for the peers built from now on (a re-joined channel may name others).
    void setIceConfiguration(IceConfiguration ice);
    void close();

    void onAnswer(const std::string& sender, const std::string& sdp);
    void onRemoteCandidate(const std::string& sender, const std::string& candidate, const std::string& mid);
    void setViewerDevice(const std::string& agent, const std::string& device);
    // The device recorded for an agent; empty if none.
    std::string deviceOf(const std::string& agent) const;

    void queueSignal(const std::string& agent, nlohmann::json signal);
    void queueSignalToViewer(nlohmann::json signal);
    std::vector<std::pair<std::string, nlohmann::json>> takeSignals();

    void checkRebuild();

    bool connected() const;
    // The current peer's offer went out and it has not connected yet: the viewer's answer and
    // candidates are due.
    bool negotiating() const;
    // The current viewer's video track is open: someone watches.
    bool videoOpen() const;
    // A peer is built for a viewer and has neither connected nor failed yet: its pictures will be
    // wanted shortly.
    bool viewerConnecting() const;
    bool busy() const;
    std::string viewer() const;
    std::string viewerDevice() const;
    std::string path() const;
    int rttMs() const;
    int builds() const;
    const std::string& streamSessionId() const { return streamSessionId_; }
    TimePoint now() const { return clock_(); }

    void sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds);
    void sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds);
    bool sendControl(const nlohmann::json& message);
    bool sendBinary(const uint8_t* data, std::size_t size);
    std::size_t bufferedAmount() const;

private:
    PeerEvents wire(const std::weak_ptr<Peer>& weakPeer);
    bool isCurrent(const std::shared_ptr<Peer>& peer) const;  // takes the lock
    void onStateChange(const std::shared_ptr<Peer>& peer, PeerState state);
    void sendOffer(const std::shared_ptr<Peer>& peer);
    std::shared_ptr<PeerConnection> currentConnection() const;
    // With the lock held.
    void enqueue(const std::string& agent, nlohmann::json signal);

    const std::shared_ptr<PeerFactory> factory_;
    IceConfiguration ice_;  // guarded by mutex_
    const std::string streamSessionId_;
    const Callbacks callbacks_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::shared_ptr<Peer> current_;
    std::string viewer_;
    std::string path_;
    std::map<std::string, std::string> devices_;
    std::vector<std::pair<std::string, nlohmann::json>> queue_;
    int builds_ = 0;
    int failures_ = 0;
};

}  // namespace kavri_host
