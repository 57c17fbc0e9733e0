// The shorter connects and the configuration-map connect only fill in defaults.
#include "cloud/connection_channel_api.h"

#include <gtest/gtest.h>

namespace zolta::messaging {
namespace {

// Holds the arguments of one full connect in parameter order, which lets the expected rows be
// written as plain lists. The defaulted comparison covers every field, so a wrong default in any
// position is found.
struct ConnectCall {
    std::string channelName, channelPassword, agentName, sessionId, channelId;
    bool enableWebrtcRelay = true;
    std::string apiKeyScope, pollSource;
    bool operator==(const ConnectCall&) const = default;
};

// Stands in for a real channel and overrides only the full connect, the one that the shorter forms
// must end in. Overriding one overload hides the others of that name in the base class; the using
// declaration brings them back for calls made on this type.
class RecordingChannel : public ConnectionChannelApi {
public:
    using ConnectionChannelApi::connect;
    ConnectResult connect(const std::string& channelName, const std::string& channelPassword,
                          const std::string& agentName, const std::string& sessionId, const std::string& channelId,
                          bool enableWebrtcRelay, const std::string& apiKeyScope, const std::string& pollSource) override {
        calls.push_back(ConnectCall{channelName, channelPassword, agentName, sessionId, channelId, enableWebrtcRelay,
                                    apiKeyScope, pollSource});
        return {};
    }
    // The remaining operations give empty or false answers and record nothing, so calls holds
    // connects only.
    PullResult receive(const std::string&, const ReceiveConfig&) override { return {}; }
    std::vector<AgentInfo> getActiveAgents(const std::string&) override { return {}; }
    std::vector<AgentInfo> getSystemAgents(const std::string&) override { return {}; }
    bool send(MessageType, const std::string&, const std::string&, const std::string&, bool) override { return false; }
    bool disconnect(const std::string&) override { return false; }
    bool udpPush(const std::string&, const std::string&, const std::string&) override { return false; }
    PullResult udpPull(const std::string&, const ReceiveConfig&) override { return {}; }

    std::vector<ConnectCall> calls;
};

TEST(ConnectionChannelApi, ShorterConnectsFillInTheDefaults) {
    RecordingChannel channel;
    // Calling through the base class picks its shorter overloads, while the virtual full connect
    // still lands in the recorder.
    ConnectionChannelApi& api = channel;
    // Each call up to the map versions adds one argument to the one before, so each overload shows
    // which defaults it still fills in.
    api.connect("n", "p", "a");
    api.connect("n", "p", "a", "s");
    api.connect("n", "p", "a", "s", "c");
    api.connect("n", "p", "a", "s", "c", true);
    api.connect("n", "p", "a", "s", "c", true, "public");
    // An empty map is accepted: missing names become empty strings, and the other settings get the
    // same defaults as the shortest connect.
    api.connect(std::map<std::string, std::string>{});
    // All map values are text, so "true" has to be turned into the boolean. Each value here that
    // has a non-empty default differs from it, which shows that the map is really read.
    api.connect(std::map<std::string, std::string>{{"channelName", "n"}, {"channelPassword", "p"}, {"agentName", "a"},
                                                   {"sessionId", "s"}, {"channelId", "c"}, {"enableWebrtcRelay", "true"},
                                                   {"apiKeyScope", "public"}, {"pollSource", "CACHE"}});
    // The rows are in the order of the calls above, two to a line. The relay is off by default: it
    // turns true only from the fourth row, where the caller asks for it, and is false again for
    // the empty map.
    const std::vector<ConnectCall> expected{
        {"n", "p", "a", "", "", false, "private", "AUTO"},   {"n", "p", "a", "s", "", false, "private", "AUTO"},
        {"n", "p", "a", "s", "c", false, "private", "AUTO"}, {"n", "p", "a", "s", "c", true, "private", "AUTO"},
        {"n", "p", "a", "s", "c", true, "public", "AUTO"},   {"", "", "", "", "", false, "private", "AUTO"},
        {"n", "p", "a", "s", "c", true, "public", "CACHE"},
    };
    // Stops on a different count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(channel.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(channel.calls[i] == expected[i]) << i;
}

}  // namespace
}  // namespace zolta::messaging
