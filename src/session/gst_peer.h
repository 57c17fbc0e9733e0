#pragma once

#include "session/peer_connection.h"

#include <memory>
#include <string>
#include <thread>

namespace kavri_host {

class EventThread;

// Peer connections made with GStreamer's webrtcbin. One factory per host session: it owns the event
// thread on which every peer's callbacks run, and generates the DTLS certificate ahead of the first
// peer so that the first viewer connects as fast as later ones.
class GstPeerFactory : public PeerFactory {
public:
    GstPeerFactory();
    ~GstPeerFactory() override;
    GstPeerFactory(const GstPeerFactory&) = delete;
    GstPeerFactory& operator=(const GstPeerFactory&) = delete;

    std::shared_ptr<PeerConnection> create(const PeerSetup& setup, PeerEvents events) override;

private:
    std::shared_ptr<EventThread> events_;
    std::thread certificate_;
};

// The RTP header extension that asks the viewer to show each picture as soon as it is decoded
// (playout delay 0..0): without it Chromium holds decoded pictures for a smoothing delay that
// interactive control does not want.
constexpr int kPlayoutDelayExtensionId = 7;
constexpr const char* kPlayoutDelayExtensionUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The offer as the host sends it: webrtcbin's offer with the exact format parameters, one cname per
// track, the stream and track ids, the playout delay extension on the video, and without what the
// viewer must not see.
std::string rewriteOffer(const std::string& sdp);

}  // namespace kavri_host
