/*
 * Carries out the offer and answer exchange with webrtcbin, gives it its ICE servers and passes
 * candidates both ways. An offer is an asynchronous chain: create-offer, rewrite,
 * set-local-description, then onOfferReady, after which localDescription can read it; the answer
 * instead blocks its caller until the library replies or the wait runs out. The calls that the
 * owner makes hold elements_ shared and test webrtc_ for null. Callbacks on the library's threads
 * reach the peer through withPeer and report through emit.
 */
#include "app/log.h"
#include "session/gst_peer_impl.h"
#include "session/gst_promise_waiter.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>
#include <sys/socket.h>

namespace kavri_host::gst_peer_detail {
namespace {

// The data channel's packets arrive in bursts far larger than the kernel's default UDP receive buffer
// (about 208 KiB): dropped packets cost SCTP a retransmission timeout each. The kernel caps the value
// at net.core.rmem_max / wmem_max.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Highest stream id that enlargeSelectedSockets asks for; ids without a selected socket cost one
// lookup.
constexpr guint kMaxIceStreams = 4;

// Escapes every byte outside the URI's unreserved set, so that a ':' or '@' in a user name or
// credential is not read as a separator of the TURN URL: "a:b" becomes "a%3Ab".
std::string percentEscape(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned: where char is signed, a byte above 127 would turn negative and index
    // outside the hex table. 0xC3 gives hex[12] and hex[3], so "%C3".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// An IPv6 host needs brackets to set its colons apart from the port: "::1" with port 3478 gives
// "[::1]:3478". The host has to come without brackets, since they are added whenever it holds a
// colon.
std::string hostPort(const IceServer& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

// webrtcbin takes one STUN server and any number of TURN servers.
void GstPeer::configureIce(const IceConfiguration& ice) {
    bool stunSet = false;
    for (const auto& server : ice.servers) {
        if (server.kind == IceServer::Kind::Stun) {
            // The property holds a single server, so a second one would replace the first; the
            // first in the list wins.
            if (stunSet) continue;
            stunSet = true;
            const std::string url = "stun://" + hostPort(server);
            g_object_set(webrtc_, "stun-server", url.c_str(), nullptr);
        } else {
            std::string url = std::string(server.secure ? "turns://" : "turn://") + percentEscape(server.username) + ":" +
                              percentEscape(server.credential) + "@" + hostPort(server);
            if (!server.transport.empty()) url += "?transport=" + server.transport;
            // The signal returns a gboolean, so the emission must be given a place to store it.
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", url.c_str(), &added);
        }
    }
    // Sets the enum by its nick; without relayOnly the property keeps its default.
    if (ice.relayOnly) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
    // Once libnice is given local addresses it gathers on those instead of discovering the
    // interfaces itself, so they have to be added before gathering starts.
    if (!ice.localAddresses.empty()) {
        GObject* agent = nullptr;
        g_object_get(webrtc_, "ice-agent", &agent, nullptr);
        if (agent != nullptr) {
            for (const auto& address : ice.localAddresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
            }
            g_object_unref(agent);
        }
    }
}

// Gives the sockets of the selected candidate pairs room for the data channel's bursts.
void GstPeer::enlargeSelectedSockets(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    NiceAgent* agent = nullptr;
    // g_object_get warns about a property the class lacks, so the class is asked first. Where the
    // ICE object has no such property, agent stays null and the sockets keep their sizes.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
        // libnice numbers its streams from 1.
        for (guint stream = 1; stream <= kMaxIceStreams; ++stream) {
            GSocket* socket = nice_agent_get_selected_socket(agent, stream, NICE_COMPONENT_TYPE_RTP);
            if (socket == nullptr) continue;
            // No error is collected: a refused size leaves the connection working with the buffer
            // it had.
            g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, nullptr);
            g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes, nullptr);
            g_object_unref(socket);
        }
        g_object_unref(agent);
    }
    g_object_unref(ice);
}

// Has to be connected before gathering starts, because signals are not replayed to a late handler.
void GstPeer::watchCandidates() {
    connect(webrtc_, "notify::ice-gathering-state", +[](GObject* object, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state;
        g_object_get(object, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        withPeer(data, [](GstPeer& peer) {
            peer.emit([](const PeerEvents& events) {
                if (events.onGatheringComplete) events.onGatheringComplete();
            });
        });
    });
    connect(webrtc_, "on-ice-candidate", +[](GstElement*, guint, gchar* candidate, gpointer data) {
        // An empty line names no candidate; the end of gathering is told by the handler above.
        if (candidate == nullptr || candidate[0] == '\0') return;
        // The text belongs to the signal emission, while the event runs later on the event thread,
        // so the inner lambda captures a copy of its own. The outer one runs at once and can take
        // a reference.
        std::string line = candidate;
        withPeer(data, [&line](GstPeer& peer) {
            peer.emit([line](const PeerEvents& events) {
                // The media index goes unread: with everything bundled, each candidate is reported
                // under "video", the mid that the video track's codec preferences set.
                if (events.onLocalCandidate) events.onLocalCandidate(line, "video");
            });
        });
    });
}

void GstPeer::setLocalDescription() { createOffer(); }

// With the peer already closed this returns without raising an event.
void GstPeer::createOffer() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return;
    // The callback can run after close() has dropped the peer's elements, so it keeps its own
    // reference to webrtcbin and goes through the link instead of holding a peer pointer.
    struct OfferContext {
        GstElement* webrtc;
        std::shared_ptr<Link> link;
    };
    auto* context = new OfferContext{GST_ELEMENT(gst_object_ref(webrtc_)), link_};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* context = static_cast<OfferContext*>(data);
            // The promise is already settled when this runs, so the wait returns at once and just
            // gives the outcome, which can also be interrupted or expired. Early returns free
            // nothing of the context; the destroy function below does.
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
            const GstStructure* reply = gst_promise_get_reply(promise);
            GstWebRTCSessionDescription* offer = nullptr;
            // Gives a copy of the description, which is freed below, while the reply stays the
            // promise's own.
            if (reply == nullptr || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                                                       nullptr)) {
                logLine("session: the peer library made no offer");
                return;
            }
            gchar* text = gst_sdp_message_as_text(offer->sdp);
            const std::string rewritten = rewriteOffer(text);
            g_free(text);
            gst_webrtc_session_description_free(offer);
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new_from_text(rewritten.c_str(), &sdp);
            // Takes over sdp, which is then freed together with the description.
            GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
            // Never wait here: this is webrtcbin's own thread. The offer goes out the moment it is
            // set; candidates trickle after it.
            GstPromise* set = gst_promise_new_with_change_func(
                [](GstPromise* promise, gpointer link) {
                    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
                    const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
                    // A null reply counts as success: the library reports a failure through an
                    // "error" field.
                    if (!replied || (reply != nullptr && gst_structure_has_field(reply, "error"))) {
                        logLine("session: the peer library did not take its own offer");
                        return;
                    }
                    // This promise has its own link reference, since the offer's context may be
                    // gone by the time it settles.
                    withPeer(link, [](GstPeer& peer) {
                        peer.emit([](const PeerEvents& events) {
                            if (events.onOfferReady) events.onOfferReady();
                        });
                    });
                },
                new std::shared_ptr<Link>(context->link), releaseLinkRef);
            g_signal_emit_by_name(context->webrtc, "set-local-description", description, set);
            gst_promise_unref(set);
            gst_webrtc_session_description_free(description);
        },
        context,
        [](gpointer data) {
            // Runs when the promise is freed, whichever way the callback above ended.
            auto* context = static_cast<OfferContext*>(data);
            gst_object_unref(context->webrtc);
            delete context;
        });
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    // The library keeps its own reference to a pending promise, so dropping this one does not
    // cancel the offer.
    gst_promise_unref(promise);
}

// Gives nullopt both after close and before a local description has been set.
std::optional<std::string> GstPeer::localDescription() {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return std::nullopt;
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, "local-description", &description, nullptr);
    if (description == nullptr) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(description);
    return sdp;
}

// Returns an empty string on success, otherwise the reason. It must not run on webrtcbin's own
// thread, which would then be waiting for itself until the time runs out.
std::string GstPeer::setRemoteAnswer(const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    // Parsing alone is too weak a test, so a message without any media section is refused as well.
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) gst_sdp_message_free(sdp);
        return "the answer is not a session description";
    }
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) {
        // The message is still ours here; from the next step on the answer owns it.
        gst_sdp_message_free(sdp);
        return "the peer connection is closed";
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    PromiseWaiter waiter;
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, waiter.promise());
    gst_webrtc_session_description_free(answer);
    const GstStructure* reply = nullptr;
    // The shared lock is held through this wait, so close() cannot take the elements down before
    // the reply or the timeout.
    if (!waiter.wait(kLibraryReplyWait, reply)) return "no reply from the peer library";
    if (reply != nullptr) {
        GError* error = nullptr;
        if (gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error != nullptr) {
            std::string message = error->message != nullptr ? error->message : "unknown error";
            g_error_free(error);
            return message;
        }
    }
    return "";
}

// True means that the line was handed to webrtcbin, not that it proved usable. The mid is ignored.
bool GstPeer::addRemoteCandidate(const std::string& candidate, const std::string&) {
    std::shared_lock use(elements_);
    if (webrtc_ == nullptr) return false;
    // With max-bundle every candidate belongs to the first media section; any other index is
    // silently deferred forever.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    return true;
}

}  // namespace kavri_host::gst_peer_detail
