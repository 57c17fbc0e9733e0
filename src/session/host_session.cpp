/*
 * Runs the signalling and media of one peer at a time. build() makes a peer and asks for its local
 * description, whose arrival leads to sendOffer(); onAnswer() then completes the exchange and
 * releases candidates that came early. Outgoing signals collect in a queue that the owner empties
 * with takeSignals(), and checkRebuild() has to be called regularly, because the timeouts are
 * judged there and no timer runs here. One mutex guards the shared state; calls into a connection
 * are made after copying its pointer and releasing the lock, so the current peer may have changed
 * by the time they return.
 */
#include "session/host_session.h"

#include "app/json_limits.h"
#include "app/log.h"

#include <optional>

namespace kavri_host {
namespace {

// Measured from the peer's creation. With a peer made at 0 s, a check at 3.5 s tries to send an
// offer that is still unsent.
constexpr auto kOfferFallback = std::chrono::seconds(3);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Measured from the moment the state changed, so a short network drop can heal without a rebuild.
constexpr auto kDisconnectedGrace = std::chrono::seconds(4);

}  // namespace

const char* peerStateName(PeerState state) {
    switch (state) {
        case PeerState::New: return "new";
        case PeerState::Connecting: return "connecting";
        case PeerState::Connected: return "connected";
        case PeerState::Disconnected: return "disconnected";
        case PeerState::Failed: return "failed";
        case PeerState::Closed: return "closed";
    }
    return "?";
}

// An empty clock is replaced by the steady clock, so clock_ can be called without a check. The
// timeouts compare values from this clock alone.
HostSession::HostSession(std::shared_ptr<PeerFactory> factory, IceConfiguration ice, std::string streamSessionId,
                         Callbacks callbacks, Clock clock)
    : factory_(std::move(factory)),
      ice_(std::move(ice)),
      streamSessionId_(std::move(streamSessionId)),
      callbacks_(std::move(callbacks)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Closing may still run onControlClosed, so whatever that callback uses has to outlive the
// session.
HostSession::~HostSession() { close(); }

// A null peer is never current, even when the session has none. The lock is released on return, so
// the answer can be outdated by the time the caller acts on it.
bool HostSession::isCurrent(const std::shared_ptr<Peer>& peer) const {
    std::lock_guard lock(mutex_);
    return peer && peer == current_;
}

// The handlers hold the peer weakly, so they do not keep a replaced one alive, and they check that
// it is still the current one before passing anything on. They also capture the session by plain
// pointer.
PeerEvents HostSession::wire(const std::weak_ptr<Peer>& weakPeer) {
    PeerEvents events;
    events.onStateChange = [this, weakPeer](PeerState state) {
        if (auto peer = weakPeer.lock()) onStateChange(peer, state);
    };
    // The offer goes out as soon as it is set; the end of gathering and the rebuild check's fallback
    // only stand in should that event never come.
    events.onOfferReady = [this, weakPeer] {
        if (auto peer = weakPeer.lock()) sendOffer(peer);
    };
    events.onGatheringComplete = events.onOfferReady;
    events.onLocalCandidate = [this, weakPeer](const std::string& candidate, const std::string& mid) {
        auto peer = weakPeer.lock();
        if (!peer) return;
        std::lock_guard lock(mutex_);
        // A candidate goes out only once the offer is in the queue, so the viewer never receives
        // one ahead of the offer it belongs to. Those found earlier are not kept here.
        if (peer != current_ || !peer->offerSent || viewer_.empty()) return;
        nlohmann::json signal = {{"type", "ice-candidate"},
                                 {"streamSessionId", streamSessionId_},
                                 {"candidate", {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}}}};
        enqueue(viewer_, std::move(signal));
    };
    // The lock is taken only inside isCurrent() and is free again when the callback runs, so these
    // callbacks may call back into the session, unlike onSignalQueued. An unset callback is
    // skipped.
    const auto ifCurrent = [this, weakPeer](const std::function<void()>& callback) {
        return [this, weakPeer, callback] {
            auto peer = weakPeer.lock();
            if (peer && isCurrent(peer) && callback) callback();
        };
    };
    events.onVideoOpen = ifCurrent(callbacks_.onVideoOpen);
    events.onKeyframeRequest = ifCurrent(callbacks_.onKeyframeRequest);
    events.onReceiverReport = [this, weakPeer](const ReceiverReport& report) {
        auto peer = weakPeer.lock();
        if (peer && isCurrent(peer) && callbacks_.onReceiverReport) callbacks_.onReceiverReport(report);
    };
    events.onControlOpen = ifCurrent(callbacks_.onControlOpen);
    events.onControlText = [this, weakPeer](const std::string& text) {
        auto peer = weakPeer.lock();
        if (!peer || !isCurrent(peer)) return;
        auto message = parseOutsideJson(text);
        // Text that does not parse as JSON is dropped without a log line, and the channel stays
        // open.
        if (message.is_discarded()) return;
        if (callbacks_.onControlMessage) callbacks_.onControlMessage(message);
    };
    events.onControlBinary = [this, weakPeer](const uint8_t* data, std::size_t size) {
        auto peer = weakPeer.lock();
        if (!peer || !isCurrent(peer)) return;
        if (callbacks_.onControlBinary) callbacks_.onControlBinary(data, size);
    };
    return events;
}

// A late event from a replaced peer is logged but leaves the session's state, failure count and
// path alone.
void HostSession::onStateChange(const std::shared_ptr<Peer>& peer, PeerState state) {
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        if (peer == current_) {
            current = true;
            peer->state = state;
            peer->stateSince = clock_();
            // Reaching a connection clears the count, so kMaxRebuilds limits failures in a row and
            // not those of the whole run.
            if (state == PeerState::Connected) failures_ = 0;
        }
    }
    logLine(std::string("session: pc ") + peerStateName(state));
    if (state != PeerState::Connected) return;

    // Path report.
    std::string path;
    if (const auto pair = peer->connection->selectedPair()) {
        const std::string address = pair->local.address.empty() ? "?" : pair->local.address;
        logLine("session: path " + pair->local.type + "/" + pair->remote.type + " via " + address);
        // One relayed end is enough: host/relay gives "relay", host/srflx gives "direct". Without
        // a selected pair the path stays empty.
        path = pair->local.type == "relay" || pair->remote.type == "relay" ? "relay" : "direct";
    }
    if (current) {
        std::lock_guard lock(mutex_);
        // The pair was read without the lock, and a rebuild may have happened meanwhile; its
        // cleared path must not be overwritten with the old peer's.
        if (peer == current_) path_ = path;
    }
}

// Three triggers lead here: the description being set, the end of gathering and checkRebuild().
// Whichever first finds a description sends it, and offerSent turns the others away.
void HostSession::sendOffer(const std::shared_ptr<Peer>& peer) {
    {
        std::lock_guard lock(mutex_);
        if (peer != current_ || peer->offerSent) return;
    }
    // Not ready yet: the offer stays due, and the next check (or the end of gathering) sends it.
    const auto sdp = peer->connection->localDescription();
    if (!sdp) return;
    {
        std::lock_guard lock(mutex_);
        // Everything is checked again because the lock was free while the description was read.
        // Setting the flag and queueing under one lock keeps two threads from both sending the
        // offer.
        if (peer != current_ || peer->offerSent || viewer_.empty()) return;
        peer->offerSent = true;
        enqueue(viewer_, {{"type", "offer"}, {"sdp", *sdp}, {"streamSessionId", streamSessionId_}});
    }
    logLine("session: offer sent");
}

// The new connection is created before anything is swapped, so a failure leaves the old peer, the
// viewer and the build count as they were.
bool HostSession::build(const std::string& viewer, const std::string& reason) {
    auto peer = std::make_shared<Peer>();
    peer->created = clock_();
    peer->stateSince = peer->created;
    IceConfiguration ice;
    {
        std::lock_guard lock(mutex_);
        // Successive peers get different numbers: the first uses 0x4B480000, the second
        // 0x4B480001. A failed build does not advance builds_, so its number is used again.
        peer->ssrc = kSsrcBase + static_cast<uint32_t>(builds_);
        ice = ice_;
    }
    PeerSetup setup{ice, peer->ssrc};
    peer->connection = factory_->create(setup, wire(peer));
    if (!peer->connection) {
        logLine("session: build failed for " + forLog(viewer) + " (" + reason + ")");
        return false;
    }

    std::shared_ptr<Peer> old;
    int number = 0;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(current_, peer);
        viewer_ = viewer;
        path_.clear();
        number = ++builds_;
    }
    // Closed only after the swap and outside the lock: state events it raises then belong to a
    // peer that is no longer current, and their handlers can take the mutex, which is not
    // recursive. onControlClosed runs whether or not the old control channel had opened.
    if (old) {
        old->connection->close();
        if (callbacks_.onControlClosed) callbacks_.onControlClosed();
    }
    logLine("session: build #" + std::to_string(number) + " for " + forLog(viewer) + " (" + reason + ")");
    // Must come after the peer has become current, or an offer that is ready at once would be
    // turned away by sendOffer().
    peer->connection->setLocalDescription();
    return true;
}

// build() copies this for each new peer, so the running one keeps the servers it was made with.
void HostSession::setIceConfiguration(IceConfiguration ice) {
    std::lock_guard lock(mutex_);
    ice_ = std::move(ice);
}

// Taking the peer out under the lock lets only one caller close it; a second call finds nothing
// and returns. The viewer's name is kept, so signals to the viewer can still be queued afterwards.
void HostSession::close() {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        peer = std::exchange(current_, nullptr);
        path_.clear();
    }
    if (!peer) return;
    peer->connection->close();
    if (callbacks_.onControlClosed) callbacks_.onControlClosed();
    logLine("session: closed");
}

void HostSession::onAnswer(const std::string& sender, const std::string& sdp) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        // Answers from anyone but the current viewer are ignored, as are repeats once one has been
        // applied.
        if (!current_ || sender != viewer_ || current_->answerApplied) return;
        peer = current_;
    }
    const std::string error = peer->connection->setRemoteAnswer(sdp);
    // A refused answer leaves answerApplied unset and the early candidates in place, so a later
    // answer can still succeed.
    if (!error.empty()) {
        logLine("session: answer refused: " + error);
        return;
    }
    std::vector<std::pair<std::string, std::string>> early;
    {
        std::lock_guard lock(mutex_);
        // A second answer racing this one on another thread must not be applied twice either.
        if (peer->answerApplied) return;
        peer->answerApplied = true;
        // Swapped out in the same locked step that sets the flag: a candidate arriving before it
        // is in this list, and one arriving after it goes straight to the connection, so none is
        // lost between the two.
        early.swap(peer->earlyCandidates);
    }
    for (const auto& [candidate, mid] : early) peer->connection->addRemoteCandidate(candidate, mid);
    logLine("session: answer applied");
}

// Candidates can overtake the answer, so until that is applied they wait with the peer, and
// onAnswer() hands them over. An empty candidate carries no address and is ignored.
void HostSession::onRemoteCandidate(const std::string& sender, const std::string& candidate, const std::string& mid) {
    if (candidate.empty()) return;
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || sender != viewer_) return;
        if (!current_->answerApplied) {
            // A viewer gathers a few dozen at most; more is noise that would only pile up.
            if (current_->earlyCandidates.size() < kMaxEarlyCandidates) current_->earlyCandidates.emplace_back(candidate, mid);
            return;
        }
        peer = current_;
    }
    peer->connection->addRemoteCandidate(candidate, mid);
}

// Keeps the map bounded. When 32 agents are recorded, the current viewer among them, a new one
// clears the map and leaves two entries: the viewer and the newcomer. Updating a known agent never
// clears anything.
void HostSession::setViewerDevice(const std::string& agent, const std::string& device) {
    std::lock_guard lock(mutex_);
    if (devices_.size() >= kMaxDevices && !devices_.contains(agent)) {
        // Only the current viewer's name is needed for sure; the others are asked for again on their next hello.
        const auto keep = devices_.find(viewer_);
        // Copied out first, because clear() destroys the entry that the iterator points to.
        std::optional<std::string> kept;
        if (keep != devices_.end()) kept = keep->second;
        devices_.clear();
        if (kept) devices_[viewer_] = *kept;
    }
    devices_[agent] = device;
}

std::string HostSession::deviceOf(const std::string& agent) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(agent);
    return it == devices_.end() ? std::string() : it->second;
}

void HostSession::queueSignal(const std::string& agent, nlohmann::json signal) {
    std::lock_guard lock(mutex_);
    enqueue(agent, std::move(signal));
}

void HostSession::queueSignalToViewer(nlohmann::json signal) {
    std::lock_guard lock(mutex_);
    // There is no viewer before the first successful build; the signal is then dropped, not held
    // for a later one.
    if (viewer_.empty()) return;
    enqueue(viewer_, std::move(signal));
}

void HostSession::enqueue(const std::string& agent, nlohmann::json signal) {
    queue_.emplace_back(agent, std::move(signal));
    if (callbacks_.onSignalQueued) callbacks_.onSignalQueued();
}

// Hands over the signals in the order they were queued and leaves the queue empty. No copy stays
// behind, so delivering them, or trying again, is up to the caller.
std::vector<std::pair<std::string, nlohmann::json>> HostSession::takeSignals() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

// Decides on a snapshot taken under the lock and acts after releasing it, since sendOffer(),
// build() and close() each take the same mutex.
void HostSession::checkRebuild() {
    std::shared_ptr<Peer> peer;
    std::string viewer;
    bool offerDue = false;
    bool failed = false;
    int failures = 0;
    PeerState state = PeerState::New;
    {
        std::lock_guard lock(mutex_);
        if (!current_) return;
        peer = current_;
        viewer = viewer_;
        state = peer->state;
        const auto now = clock_();
        offerDue = !peer->offerSent && now - peer->created > kOfferFallback;
        // The connect timeout runs from creation, so moving from New to Connecting does not extend
        // it. The grace period runs from the last state change: disconnected at 10 s, a check at
        // exactly 14 s still waits and one at 14.1 s rebuilds. Failed and Closed count at once.
        failed = ((state == PeerState::New || state == PeerState::Connecting) && now - peer->created > kConnectTimeout) ||
                 (state == PeerState::Disconnected && now - peer->stateSince > kDisconnectedGrace) ||
                 state == PeerState::Failed || state == PeerState::Closed;
        if (failed) failures = ++failures_;
    }
    if (offerDue) sendOffer(peer);
    if (!failed) return;
    // Failures 1 to 8 each lead to a rebuild, and the ninth closes the session's peer. If build()
    // itself fails, the failed peer stays current, so the next check counts another failure and
    // tries again.
    if (failures <= kMaxRebuilds) {
        build(viewer, std::string("reconnect: pc ") + peerStateName(state));
    } else {
        logLine("session: giving up after " + std::to_string(kMaxRebuilds) + " rebuilds; waiting for the viewer");
        close();
    }
}

bool HostSession::connected() const {
    std::lock_guard lock(mutex_);
    return current_ && current_->state == PeerState::Connected;
}

bool HostSession::negotiating() const {
    std::lock_guard lock(mutex_);
    return current_ && current_->offerSent &&
           (current_->state == PeerState::New || current_->state == PeerState::Connecting);
}

bool HostSession::viewerConnecting() const {
    std::lock_guard lock(mutex_);
    return current_ && (current_->state == PeerState::New || current_->state == PeerState::Connecting);
}

bool HostSession::videoOpen() const {
    const auto connection = currentConnection();
    return connection && connection->videoOpen();
}

// A disconnected peer still counts as busy, since it may recover within its grace period.
bool HostSession::busy() const {
    std::lock_guard lock(mutex_);
    return current_ && current_->state != PeerState::Failed && current_->state != PeerState::Closed;
}

std::string HostSession::viewer() const {
    std::lock_guard lock(mutex_);
    return viewer_;
}

std::string HostSession::viewerDevice() const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(viewer_);
    return it == devices_.end() ? std::string() : it->second;
}

std::string HostSession::path() const {
    std::lock_guard lock(mutex_);
    // Hidden unless connected, so a path noted earlier is not reported while the peer is
    // disconnected.
    return current_ && current_->state == PeerState::Connected ? path_ : std::string();
}

// Gives -1 while no peer is connected. The copied pointer keeps the connection alive if a rebuild
// replaces the peer during the call.
int HostSession::rttMs() const {
    std::shared_ptr<PeerConnection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || current_->state != PeerState::Connected) return -1;
        connection = current_->connection;
    }
    return connection->rttMs();
}

int HostSession::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

// The returned pointer shares ownership, so the send methods can use it without holding the lock,
// even while another thread replaces the peer.
std::shared_ptr<PeerConnection> HostSession::currentConnection() const {
    std::lock_guard lock(mutex_);
    return current_ ? current_->connection : nullptr;
}

void HostSession::sendVideo(const uint8_t* data, std::size_t size, double timestampSeconds) {
    const auto connection = currentConnection();
    // Frames that arrive before the track opens are dropped, not buffered; onVideoOpen tells the
    // owner when to start with a key frame.
    if (!connection || !connection->videoOpen()) return;
    const std::string error = connection->sendVideo(data, size, timestampSeconds);
    if (!error.empty()) logLine("session: video send failed: " + error);
}

void HostSession::sendAudio(const uint8_t* data, std::size_t size, double timestampSeconds) {
    const auto connection = currentConnection();
    if (!connection || !connection->audioOpen()) return;
    connection->sendAudio(data, size, timestampSeconds);
}

bool HostSession::sendControl(const nlohmann::json& message) {
    const auto connection = currentConnection();
    if (!connection || !connection->controlOpen()) return false;
    // Invalid UTF-8 in a string is written as the replacement character; with the default handler
    // dump() would throw. The indent of -1 keeps the message on one line.
    return connection->sendControlText(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool HostSession::sendBinary(const uint8_t* data, std::size_t size) {
    const auto connection = currentConnection();
    if (!connection || !connection->controlOpen()) return false;
    return connection->sendControlBinary(data, size);
}

std::size_t HostSession::bufferedAmount() const {
    const auto connection = currentConnection();
    // Zero also stands for having no peer, so it does not prove that data has been delivered.
    return connection ? connection->bufferedAmount() : 0;
}

}  // namespace kavri_host
