/*
 * Keeps the host present on its channel. Each turn of run() takes over newly admitted viewers,
 * pulls once, lets the watchdog judge the result, flushes queued signals, ticks, and sleeps for a
 * time that depends on how the pull went. Pulled messages go to the signalling, which asks the
 * admission about a hello when tickets are checked. The watchdog may replace the client, the
 * options, the session id and the cursor, so each turn reads them afresh.
 */
#include "host/channel_loop.h"

#include "app/log.h"
#include "cloud/messaging_channel_api.h"

namespace kavri_host {
namespace {

using zolta::messaging::ConnectResult;
using zolta::messaging::MessageType;

ConnectResult connectOnce(ChannelClient& client, const Options& options, const std::string& sessionId) {
    return client.connect(options.channelName, options.channelPassword, options.agentName, sessionId, "", false,
                          "private", "CACHE");
}

}  // namespace

ConnectResult joinChannel(ChannelClient& client, const Options& options, const std::string& sessionId) {
    ConnectResult answer = connectOnce(client, options, sessionId);
    const bool resumed = answer.success && !sessionId.empty();
    // Only a failed join with a saved id is worth a second try; with an empty id it would repeat
    // the same request.
    if (!answer.success && !sessionId.empty()) answer = connectOnce(client, options, "");
    if (answer.success) logLine(resumed ? "host: connected with the saved session" : "host: connected");
    return answer;
}

ChannelLoop::ChannelLoop(Options options, ChannelClient* client, const ConnectResult& joined, HostSession& session,
                         Callbacks callbacks, LoopTime time)
    : options_(std::move(options)),
      client_(client),
      session_(session),
      callbacks_(std::move(callbacks)),
      time_(std::move(time)),
      sessionId_(joined.sessionId),
      signalling_(session, options_.agentName,
                  callbacks_.verifyTicket ? Signalling::Admit([this](const std::string& agent, const nlohmann::json& hello) {
                      // The admission is created in the constructor's body, after the signalling
                      // that holds this lambda. That works because it is read only when a hello
                      // arrives.
                      return admission_->admit(agent, hello);
                  })
                                          : Signalling::Admit()) {
    cursor_.globalOffset = joined.globalOffset;
    cursor_.localOffset = joined.localOffset;
    cursor_.limit = 100;
    cursor_.pollSource = "CACHE";
    // The wake function lets an admitted viewer cut the loop's sleep short instead of waiting for
    // the next pull.
    if (callbacks_.verifyTicket) admission_.emplace(session_, callbacks_.verifyTicket, Admission::Clock(), time_.wake);
}

void ChannelLoop::run() {
    logLine("host: ready on channel " + forLog(options_.channelName) + " as " + forLog(options_.agentName));
    const auto started = time_.now();
    // Counting from the start gives the first pull the whole quiet limit before a re-join is
    // tried.
    lastAnswer_ = started;
    auto lastStats = started;
    for (;;) {
        // A limit of zero or less means the run has no time limit.
        if (options_.runTimeLimitSeconds > 0 &&
            time_.now() - started >= std::chrono::seconds(options_.runTimeLimitSeconds)) {
            logLine("host: timeout reached");
            return;
        }
        if (stopping()) {
            logLine("host: stopped");
            return;
        }
        // These hellos have already passed their ticket check, so they go to the signalling
        // directly.
        for (auto& [agent, hello] : admission_ ? admission_->takeAdmitted() : std::vector<Admission::Hello>())
            signalling_.onHello(agent, hello);
        const bool answered = pull();
        // A stop ends the pull under way: go straight to the end, with no further requests.
        if (stopping()) continue;
        watchdog(answered);
        session_.checkRebuild();
        Signalling::flush(session_, [this](const std::string& to, const std::string& content) {
            // Signals are ephemeral on the messaging service; the generic channel interface only
            // knows kept messages, which other channels' clients fall back to.
            if (auto* messaging = dynamic_cast<zolta::messaging::MessagingChannelApi*>(client_))
                return messaging->sendWebRtcSignaling(to, content, sessionId_);
            return client_->send(MessageType::WEBRTC_SIGNALING, content, to, sessionId_, false);
        });
        if (callbacks_.tick) callbacks_.tick();
        if (time_.now() - lastStats > std::chrono::seconds(5)) {
            lastStats = time_.now();
            logLine("stats: " + (callbacks_.statsText ? callbacks_.statsText() : std::string()));
        }
        // 500 ms after a failed pull, 10 ms during a negotiation, 40 ms otherwise.
        time_.sleep(!answered ? kRetryInterval : session_.negotiating() ? kNegotiationPullInterval : kPullInterval);
    }
}

bool ChannelLoop::pull() {
    const auto answer = client_->receive(sessionId_, cursor_);
    // A negative global offset means the pull brought no answer. The cursor stays put, so the next
    // pull asks from the same place.
    if (answer.globalOffset < 0) return false;
    cursor_.globalOffset = answer.globalOffset;
    if (answer.localOffset >= 0) cursor_.localOffset = answer.localOffset;
    for (const auto* list : {&answer.messages, &answer.ephemeralMessages})
        for (const auto& message : *list)
            signalling_.handle(zolta::messaging::messageTypeName(message.type), message.from, message.content);
    return true;
}

void ChannelLoop::watchdog(bool answered) {
    const auto now = time_.now();
    if (answered) {
        lastAnswer_ = now;
        retrySeconds_ = kFirstRetrySeconds;
        return;
    }
    // Two conditions hold back a re-join: ten seconds without an answer, and the pause set after
    // the last failed join. The pause is unset at first, so it does not delay the first try.
    if (now - lastAnswer_ < kQuietLimit || now < nextJoin_) return;
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - lastAnswer_).count();
    logLine("host: no answer from the channel for " + std::to_string(quiet) + " s; joining again");
    if (callbacks_.reconnect) {
        // The hook fills in a copy, so a failed refresh leaves the options in use untouched.
        Options refreshed = options_;
        if (ChannelClient* next = callbacks_.reconnect(refreshed)) {
            client_ = next;
            options_ = std::move(refreshed);
        }
    }
    const ConnectResult answer = stopping() ? ConnectResult{} : joinChannel(*client_, options_, sessionId_);
    if (answer.success) {
        sessionId_ = answer.sessionId;
        cursor_.globalOffset = answer.globalOffset;
        cursor_.localOffset = answer.localOffset;
        lastAnswer_ = time_.now();
        // The channel may name other relays now; peers built from here on use them.
        session_.setIceConfiguration(makeIceConfiguration(answer.iceServers, options_.relayOnly));
        if (callbacks_.onChannelSession) callbacks_.onChannelSession(sessionId_);
        return;
    }
    nextJoin_ = time_.now() + std::chrono::seconds(retrySeconds_);
    logLine("host: could not join (" + (answer.message.empty() ? std::string("no answer") : forLog(answer.message)) +
            "); next try in " + std::to_string(retrySeconds_) + " s");
    // The pauses run 2, 4, 8, 16 and then 30 s, since 32 is capped. Only an answered pull sets
    // them back to 2; a successful join alone does not.
    retrySeconds_ = std::min(retrySeconds_ * 2, kMaxRetrySeconds);
}

}  // namespace kavri_host
