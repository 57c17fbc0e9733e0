#pragma once

#include "session/ice_configuration.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavri_host {

// The peer library as the host session sees it: one peer connection with a send-only H.264 track,
// a send-only Opus track and the data channel "control". Names mirror the browser API so that the
// library underneath can be swapped without touching the session.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

const char* peerStateName(PeerState state);

struct CandidateInfo {
    std::string type;     // "host", "srflx", "prflx", "relay" or "unknown"
    std::string address;  // empty when unknown
};

struct CandidatePair {
    CandidateInfo local;
    CandidateInfo remote;
};

// What one RTCP receiver report from the viewer says about the video track.
struct ReceiverReport {
    double lossFraction = 0;  // share of packets lost since the previous report, 0 to 1
    int rttMs = -1;           // the latest round trip known, -1 when none yet
};

// What the peer tells its owner. Every callback runs on the library's event thread, never on a
// thread that the library itself must keep free, so a callback may call back into the peer
// (statistics, close) and take its owner's locks. None runs after close() has returned.
struct PeerEvents {
    std::function<void(PeerState)> onStateChange;
    // The local offer is set: localDescription() returns it, and candidates follow one by one.
    std::function<void()> onOfferReady;
    std::function<void()> onGatheringComplete;
    std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
    std::function<void()> onVideoOpen;
    std::function<void()> onKeyframeRequest;
    std::function<void(const ReceiverReport&)> onReceiverReport;
    std::function<void()> onControlOpen;
    std::function<void(const std::string& text)> onControlText;
    std::function<void(const uint8_t* data, std::size_t size)> onControlBinary;
};

// The send side of one peer connection as built for one viewer.
struct PeerSetup {
    IceConfiguration ice;
    uint32_t videoSsrc = 0;  // the audio track uses videoSsrc + 256
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // Starts creating the offer and gathering candidates; the offer becomes readable through
    // localDescription once it is set.
    virtual void setLocalDescription() = 0;
    // The current local offer with every candidate gathered so far; nothing before it is set.
    virtual std::optional<std::string> localDescription() = 0;
    // Applies the viewer's answer; returns the library's error text, empty on success.
    virtual std::string setRemoteAnswer(const std::string& sdp) = 0;
    // Adds one remote candidate line; false when the library refused it.
    virtual bool addRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;

    virtual PeerState state() const = 0;
    virtual bool videoOpen() const = 0;
    virtual bool audioOpen() const = 0;
    virtual bool controlOpen() const = 0;

    // One access unit in Annex B form (start codes of 3 or 4 bytes); returns the error text, empty
    // on success. The timestamp in seconds becomes RTP time at the track's clock rate.
    virtual std::string sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds) = 0;
    virtual bool sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds) = 0;
    virtual bool sendControlText(const std::string& text) = 0;
    virtual bool sendControlBinary(const uint8_t* data, std::size_t size) = 0;
    virtual std::size_t bufferedAmount() const = 0;

    // The selected candidate pair, when there is one; may wait briefly for the library.
    virtual std::optional<CandidatePair> selectedPair() = 0;
    // Round-trip time in milliseconds from the viewer's receiver reports; -1 when unknown. Never
    // waits: the value is refreshed in the background.
    virtual int rttMs() = 0;

    // Removes the callbacks and closes the control channel, the video track, the audio track and the
    // connection, in this order. Idempotent.
    virtual void close() = 0;
};

class PeerFactory {
public:
    virtual ~PeerFactory() = default;
    // A new peer connection, or nothing when the library cannot make one (the reason is logged).
    virtual std::shared_ptr<PeerConnection> create(const PeerSetup& setup, PeerEvents events) = 0;
};

}  // namespace kavri_host
