#pragma once

#include "session/host_session.h"
#include "session/peer_connection.h"
#include "support/log_capture.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavri_host::testing {

// A peer connection that records what the session asks of it; tests fire its events by hand.
class FakePeer : public PeerConnection {
public:
    FakePeer(PeerSetup setup, PeerEvents events) : setup(std::move(setup)), events(std::move(events)) {}

    void setLocalDescription() override { localDescriptionAsked = true; }
    std::optional<std::string> localDescription() override { return sdp; }
    std::string setRemoteAnswer(const std::string& answer) override {
        if (answerError.empty()) answers.push_back(answer);
        return answerError;
    }
    bool addRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        remoteCandidates.push_back(candidate + "|" + mid);
        return true;
    }
    PeerState state() const override { return currentState; }
    bool videoOpen() const override { return mediaOpen; }
    bool audioOpen() const override { return mediaOpen; }
    bool controlOpen() const override { return channelOpen; }
    // Called on the encoding thread: tests that run one read the count through videoSent().
    std::string sendVideo(const uint8_t* data, std::size_t size, double timestamp) override {
        std::lock_guard lock(videoMutex);
        video.emplace_back(std::string(reinterpret_cast<const char*>(data), size), timestamp);
        return videoError;
    }
    std::size_t videoSent() const {
        std::lock_guard lock(videoMutex);
        return video.size();
    }
    // Called on the sound thread: tests that run one read the count through audioSent().
    bool sendAudio(const uint8_t* data, std::size_t size, double timestamp) override {
        std::lock_guard lock(audioMutex);
        audio.emplace_back(std::string(reinterpret_cast<const char*>(data), size), timestamp);
        return true;
    }
    bool sendControlText(const std::string& text) override {
        std::lock_guard lock(controlMutex);
        texts.push_back(text);
        return true;
    }
    bool sendControlBinary(const uint8_t* data, std::size_t size) override {
        std::lock_guard lock(controlMutex);
        binaries.emplace_back(reinterpret_cast<const char*>(data), size);
        return true;
    }
    // For texts sent from another thread than the test's.
    std::vector<std::string> textsSent() const {
        std::lock_guard lock(controlMutex);
        return texts;
    }
    std::size_t bufferedAmount() const override { return buffered; }
    std::optional<CandidatePair> selectedPair() override { return pair; }
    int rttMs() override { return rtt; }
    void close() override { ++closeCount; }

    // Moves to a state and tells the session, as the library's event thread would.
    void become(PeerState state) {
        currentState = state;
        mediaOpen = state == PeerState::Connected;
        events.onStateChange(state);
    }

    PeerSetup setup;
    PeerEvents events;
    std::optional<std::string> sdp = std::string("v=0 offer");
    std::string answerError;
    std::string videoError;
    // Set by the test's thread (or the channel loop's, in a controller test) while the encoding and
    // sound threads ask about them.
    std::atomic<PeerState> currentState{PeerState::New};
    std::atomic<bool> mediaOpen{false};
    std::atomic<bool> channelOpen{false};
    bool localDescriptionAsked = false;
    std::size_t buffered = 0;
    std::optional<CandidatePair> pair;
    int rtt = -1;
    int closeCount = 0;
    std::vector<std::string> answers;
    std::vector<std::string> remoteCandidates;
    mutable std::mutex videoMutex;
    std::vector<std::pair<std::string, double>> video;
    std::vector<std::pair<std::string, double>> audio;
    mutable std::mutex audioMutex;
    std::size_t audioSent() const {
        std::lock_guard lock(audioMutex);
        return audio.size();
    }
    mutable std::mutex controlMutex;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
};

class FakePeerFactory : public PeerFactory {
public:
    std::shared_ptr<PeerConnection> create(const PeerSetup& setup, PeerEvents events) override {
        if (failCreate) return nullptr;
        auto peer = std::make_shared<FakePeer>(setup, std::move(events));
        peers.push_back(peer);
        return peer;
    }
    FakePeer& last() { return *peers.back(); }

    bool failCreate = false;
    std::vector<std::shared_ptr<FakePeer>> peers;
};

// A steady clock that only moves when told.
struct FakeClock {
    HostSession::TimePoint now{std::chrono::hours(1)};
    HostSession::Clock clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds step) { now += step; }
};

}  // namespace kavri_host::testing
