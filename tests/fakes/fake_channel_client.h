/*
 * Plays the messaging channel in memory. A test fills the connect and pull queues beforehand; the
 * code under test takes answers from their fronts, while its arguments are appended to lists the
 * test reads later. Two flags override the normal answers for pulls and pushes, and the UDP calls
 * give fixed ones. Nothing is locked, so the test must not touch these members while another
 * thread is calling.
 */
#pragma once

#include "cloud/connection_channel_api.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kavri_host::fakes {

// A messaging channel whose answers the test scripts: connects answer from a queue (then fail),
// pulls from a queue (then an empty answered pull, or a failed one while `silent`), and every push
// is recorded.
class FakeChannelClient : public zolta::messaging::ConnectionChannelApi {
public:
    using ConnectResult = zolta::messaging::ConnectResult;
    using PullResult = zolta::messaging::PullResult;

    struct Push {
        zolta::messaging::MessageType type;
        std::string content;
        std::string to;
        std::string sessionId;
    };

    std::deque<ConnectResult> connects;
    std::vector<std::string> connectSessionIds;
    std::vector<std::pair<std::string, std::string>> connectChannels;  // (name, password) of each connect
    std::deque<PullResult> pulls;
    // The offsets each pull asked from, in call order, which show whether the caller moved on
    // after an answer.
    std::vector<zolta::messaging::ReceiveConfig> pullCursors;
    bool silent = false;
    bool refusePushes = false;
    std::vector<Push> pushes;
    std::vector<std::string> disconnects;
    // Lets a test read what a client owned by the code under test saw, after it is gone.
    std::function<void(const FakeChannelClient&)> onDestroy;

    ~FakeChannelClient() override {
        // Runs while the members still exist, so the hook can copy the records out; it must not
        // keep the reference.
        if (onDestroy) onDestroy(*this);
    }

    static ConnectResult joined(const std::string& sessionId, int64_t global = 0, int64_t local = 0) {
        ConnectResult result;
        result.sessionId = sessionId;
        result.success = true;
        result.globalOffset = global;
        result.localOffset = local;
        return result;
    }
    // Leaves the other fields at ConnectResult's defaults.
    static ConnectResult refused(const std::string& message) {
        ConnectResult result;
        result.message = message;
        return result;
    }

    ConnectResult connect(const std::string& channelName, const std::string& channelPassword, const std::string&,
                          const std::string& sessionId, const std::string&, bool, const std::string&,
                          const std::string&) override {
        // Recorded before an answer is chosen, so refused attempts count as well.
        connectSessionIds.push_back(sessionId);
        connectChannels.emplace_back(channelName, channelPassword);
        if (connects.empty()) return refused("");
        ConnectResult next = connects.front();
        connects.pop_front();
        return next;
    }
    using zolta::messaging::ConnectionChannelApi::connect;

    PullResult receive(const std::string&, const zolta::messaging::ReceiveConfig& config) override {
        pullCursors.push_back(config);
        // Comes before the queue is looked at, so scripted pulls stay in place until `silent` is
        // cleared.
        if (silent) return PullResult{};
        if (pulls.empty()) {
            PullResult empty;
            // Hands the caller's own offsets back so that its cursor stays put: a pull from 12 and
            // 3 answers 12 and 3.
            empty.globalOffset = config.globalOffset;
            empty.localOffset = config.localOffset;
            return empty;
        }
        PullResult next = pulls.front();
        pulls.pop_front();
        return next;
    }
    std::vector<zolta::messaging::AgentInfo> getActiveAgents(const std::string&) override { return {}; }
    std::vector<zolta::messaging::AgentInfo> getSystemAgents(const std::string&) override { return {}; }
    bool send(zolta::messaging::MessageType type, const std::string& content, const std::string& to,
              const std::string& sessionId, bool) override {
        // A refused push leaves no entry, so `pushes` holds just the accepted ones.
        if (refusePushes) return false;
        pushes.push_back({type, content, to, sessionId});
        return true;
    }
    bool disconnect(const std::string& sessionId) override {
        disconnects.push_back(sessionId);
        return true;
    }
    bool udpPush(const std::string&, const std::string&, const std::string&) override { return false; }
    PullResult udpPull(const std::string&, const zolta::messaging::ReceiveConfig&) override { return PullResult{}; }
};

}  // namespace kavri_host::fakes
