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

// The offer as the host sends it: webrtcbin's offer with the exact format parameters, one cname per
// track, the stream and track ids, and without what the viewer must not see.
std::string rewriteOffer(const std::string& sdp);

}  // namespace kavri_host
