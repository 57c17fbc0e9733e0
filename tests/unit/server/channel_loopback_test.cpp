// The channel client against kavri-platform's channel service over loopback.
#include "cloud/channel_password.h"
#include "cloud/messaging_channel_api.h"
#include "platform_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace kavri_platform {
namespace {

using nlohmann::json;
using zolta::messaging::ConnectResult;
using zolta::messaging::MessageType;
using zolta::messaging::MessagingChannelApi;
using zolta::messaging::PullResult;
using zolta::messaging::ReceiveConfig;

// Each test gets a PlatformServer of its own, because gtest builds a new fixture object for every
// test, so channels and sessions left by one test can't be seen by the next. The clients are
// locals of the test bodies and are therefore destroyed before server_.
class ChannelLoopback : public ::testing::Test {
protected:
    ChannelLoopback() : server_(options()) {
        std::string error;
        // The fatal gtest assertions can't be used in a constructor, so a failed bind is thrown;
        // that fails the test before its body runs against a server that isn't listening.
        if (!server_.bind(error)) throw std::runtime_error(error);
        server_.start();
    }

    // Static because it runs while server_ is still being initialised, and because a test builds
    // the same options again to compare the ICE servers it was given.
    static ServerOptions options() {
        ServerOptions o;
        // Port 0 lets the system choose a free port, so test runs side by side don't collide;
        // addresses must therefore be built from baseUrl().
        o.port = 0;
        o.threads = 8;
        o.maxBodyBytes = 64 * 1024;
        o.iceServers = json::array({{{"urls", json::array({"stun:127.0.0.1:3478"})}}});
        return o;
    }

    std::string serviceUrl() const { return server_.baseUrl() + ChannelService::kPathPrefix; }
    std::unique_ptr<MessagingChannelApi> client(const std::string& apiKey = "") {
        return std::make_unique<MessagingChannelApi>(serviceUrl(), apiKey);
    }
    // Connects as the host does: by name and password, offering a saved session, polling "CACHE".
    static ConnectResult hostConnect(MessagingChannelApi& api, const std::string& agent, const std::string& session = "") {
        // The fifth argument is the channel id, left empty here so that the name and password pick
        // the channel. The password goes in as plain "pw"; raw requests have to send the derived
        // form themselves.
        return api.connect("home", "pw", agent, session, "", false, "private", "CACHE");
    }
    // Starts at the offsets the connect returned, so a pull with this cursor brings what was
    // pushed after that connect.
    static ReceiveConfig cursor(const ConnectResult& c) { return ReceiveConfig{c.globalOffset, c.localOffset, 100, "CACHE"}; }

    // A raw request, for answers the client would not show.
    httplib::Result raw(const std::string& endpoint, const std::string& body, const std::string& apiKey = "") {
        httplib::Client http(server_.baseUrl());
        httplib::Headers headers;
        // Without a key the header is left out altogether rather than sent empty.
        if (!apiKey.empty()) headers.emplace("X-Api-Key", apiKey);
        return http.Post((std::string(ChannelService::kPathPrefix) + "/" + endpoint).c_str(), headers, body,
                         "application/json");
    }

    PlatformServer server_;
};

// Follows one conversation from both ends. What the viewer sends splits in two at the host: kept
// messages and events arrive in messages, the signal in ephemeralMessages, although it was sent
// between the two kept ones.
TEST_F(ChannelLoopback, HostAndViewerExchangeMessagesInOrder) {
    auto host = client();
    auto viewer = client();
    const ConnectResult h = hostConnect(*host, "kavri-host");
    ASSERT_TRUE(h.success);
    EXPECT_EQ(h.status, "connected");
    EXPECT_EQ(h.iceServers, options().iceServers);
    // The viewer joins by the channel id the host got.
    const ConnectResult v = viewer->connect("", "", "viewer-1", "", h.channelId);
    ASSERT_TRUE(v.success);
    EXPECT_EQ(v.channelId, h.channelId);

    // An empty recipient addresses the whole channel, and the last argument, false, makes the
    // message a kept one rather than an ephemeral one.
    ASSERT_TRUE(viewer->send(MessageType::CHAT_TEXT, "kept", "", v.sessionId, false));
    ASSERT_TRUE(viewer->sendWebRtcSignaling("kavri-host", R"({"type":"kavri-host-hello"})", v.sessionId));
    ASSERT_TRUE(viewer->send(MessageType::CUSTOM, "kept too", "kavri-host", v.sessionId, false));

    // The cursor dates from before the viewer joined, so this pull also brings the event for its
    // arrival.
    const PullResult first = host->receive(h.sessionId, cursor(h));
    ASSERT_EQ(first.messages.size(), 3u);  // messages first, then events
    EXPECT_EQ(first.messages[0].content, "kept");
    EXPECT_EQ(first.messages[0].from, "viewer-1");
    // The offset returned by connect is the one the next kept message will get, not that of the
    // last one stored.
    EXPECT_EQ(first.messages[0].globalOffset, h.globalOffset);
    EXPECT_EQ(first.messages[1].content, "kept too");
    EXPECT_EQ(first.messages[1].type, MessageType::CUSTOM);
    EXPECT_EQ(first.messages[2].type, MessageType::CUSTOM);  // the viewer's arrival
    // An event has no message type of its own here: it comes as CUSTOM, with its kind in the JSON
    // content.
    EXPECT_EQ(json::parse(first.messages[2].content)["event"], "agent-joined");
    ASSERT_EQ(first.ephemeralMessages.size(), 1u);
    EXPECT_EQ(first.ephemeralMessages[0].type, MessageType::WEBRTC_SIGNALING);
    EXPECT_EQ(first.ephemeralMessages[0].to, "kavri-host");
    EXPECT_TRUE(first.ephemeralMessages[0].ephemeral);
    // Only the two kept messages advance the global offset; the event and the signal don't. Had
    // the host connected at offset 5, the messages would sit at 5 and 6 and the next pull would
    // start at 7.
    EXPECT_EQ(first.globalOffset, h.globalOffset + 2);  // nextGlobalOffset

    // The next pull from the returned offsets brings nothing old back.
    const PullResult second = host->receive(h.sessionId, ReceiveConfig{first.globalOffset, first.localOffset, 100, "CACHE"});
    EXPECT_TRUE(second.messages.empty());
    EXPECT_TRUE(second.ephemeralMessages.empty());
    EXPECT_EQ(second.globalOffset, first.globalOffset);

    const auto agents = host->getActiveAgents(h.sessionId);
    ASSERT_EQ(agents.size(), 2u);
    // The host connected first and is listed first.
    EXPECT_EQ(agents[0].agentName, "kavri-host");
    // hostConnect passes neither a type nor a descriptor, so these two values are supplied by the
    // client itself.
    EXPECT_EQ(agents[0].agentType, "CPP-AGENT");
    EXPECT_EQ(agents[0].descriptor, "zolta::messaging::MessagingChannelApi");
    EXPECT_EQ(agents[1].agentName, "viewer-1");
    EXPECT_TRUE(host->getSystemAgents(h.sessionId).empty());
}

// Three agents share the channel, and the signal is pushed after two of them have connected. The
// order of the connects and the push is the point of the test: moving the third connect above the
// push would change what it receives.
TEST_F(ChannelLoopback, EphemeralSignalsReachOnlyAgentsConnectedAtPushTime) {
    auto host = client();
    auto viewer = client();
    const ConnectResult h = hostConnect(*host, "kavri-host");
    const ConnectResult v = hostConnect(*viewer, "viewer-1");
    ASSERT_TRUE(viewer->sendWebRtcSignaling("", R"({"type":"kavri-host-hello"})", v.sessionId));
    auto late = client();
    const ConnectResult l = hostConnect(*late, "viewer-2");
    EXPECT_EQ(host->receive(h.sessionId, cursor(h)).ephemeralMessages.size(), 1u);
    EXPECT_TRUE(late->receive(l.sessionId, cursor(l)).ephemeralMessages.empty());
    // The sender does not get its own signal back, even though it was addressed to everyone.
    EXPECT_TRUE(viewer->receive(v.sessionId, cursor(v)).ephemeralMessages.empty());
}

// A separate client object for each stage stands for a restarted host that has nothing left but
// its saved session id.
TEST_F(ChannelLoopback, StaleSavedSessionTakesASecondConnect) {
    auto first = client();
    const ConnectResult h = hostConnect(*first, "kavri-host");
    ASSERT_TRUE(h.success);
    // While the session lives the saved id resumes it.
    auto again = client();
    const ConnectResult resumed = hostConnect(*again, "kavri-host", h.sessionId);
    EXPECT_TRUE(resumed.success);
    EXPECT_EQ(resumed.status, "resumed");
    EXPECT_EQ(resumed.sessionId, h.sessionId);
    // The resumed session is the original one under the same id, so disconnecting it here also
    // ends it for the first client.
    ASSERT_TRUE(again->disconnect(resumed.sessionId));

    // Gone now: the saved id is refused and a connect without it gets a new session.
    auto next = client();
    const ConnectResult refused = hostConnect(*next, "kavri-host", h.sessionId);
    EXPECT_FALSE(refused.success);
    // The same client object is used again after the refusal, so a refused connect must leave it
    // able to connect.
    const ConnectResult fresh = hostConnect(*next, "kavri-host", "");
    ASSERT_TRUE(fresh.success);
    EXPECT_NE(fresh.sessionId, h.sessionId);
}

TEST_F(ChannelLoopback, AfterDisconnectTheAgentIsGoneAndMessagesToItAreRefused) {
    auto host = client();
    auto viewer = client();
    const ConnectResult h = hostConnect(*host, "kavri-host");
    const ConnectResult v = hostConnect(*viewer, "viewer-1");
    ASSERT_TRUE(viewer->disconnect(v.sessionId));
    // A message addressed to an absent agent is refused at once instead of being held until that
    // agent returns.
    EXPECT_FALSE(host->sendWebRtcSignaling("viewer-1", "{}", h.sessionId));
    EXPECT_FALSE(viewer->send(MessageType::CHAT_TEXT, "x", "", v.sessionId, false));
    // The client reports failure only as false, so the status is read from a raw request: a pull
    // on an ended session gets 404.
    EXPECT_EQ(raw("pull", json{{"sessionId", v.sessionId}}.dump())->status, 404);
    ASSERT_EQ(host->getActiveAgents(h.sessionId).size(), 1u);
}

TEST_F(ChannelLoopback, WrongPasswordIsRefusedTheSameAsAnUnknownName) {
    auto host = client();
    ASSERT_TRUE(hostConnect(*host, "kavri-host").success);
    // Both requests carry a properly derived password. A plain one would be stopped by the format
    // check with 400 and never reach the comparison of name and password.
    const auto wrong = raw("connect", json{{"agentName", "x"}, {"channelName", "home"},
                                           {"channelPassword", zolta::messaging::deriveChannelPassword("home", "nope")}}
                                          .dump());
    const auto unknown = raw("connect", json{{"agentName", "x"}, {"channelName", "nowhere"},
                                             {"channelPassword", zolta::messaging::deriveChannelPassword("nowhere", "pw")}}
                                            .dump());
    ASSERT_TRUE(wrong && unknown);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_EQ(unknown->status, 403);
    // Status and body must match exactly, or a caller could find out which channel names exist.
    EXPECT_EQ(wrong->body, unknown->body);
    EXPECT_EQ(json::parse(wrong->body)["error"], "channel name or password is wrong");
}

// One good message is pushed first, then every bad request is sent to the same server. The final
// pull proves that the refusals neither stored anything nor disturbed the message or the session.
TEST_F(ChannelLoopback, BadInputGetsAClearErrorAndLosesNothing) {
    auto host = client();
    const ConnectResult h = hostConnect(*host, "kavri-host");
    ASSERT_TRUE(host->send(MessageType::CHAT_TEXT, "survives", "", h.sessionId, false));

    struct Case {
        std::string endpoint;
        std::string body;
        int status;
        std::string error;
    };
    // The first row is 70 * 1024 = 71680 bytes against a limit of 65536. It is also invalid JSON,
    // so getting 413 shows that the size is checked before the body is parsed.
    const std::vector<Case> cases{
        {"push", std::string(70 * 1024, '{'), 413, "the request body is too large"},
        {"push", "{\"sessionId\":", 400, "the body is not valid JSON"},
        {"push", "[]", 400, "the body must be a JSON object"},
        {"push", json{{"sessionId", h.sessionId}, {"type", 7}, {"content", "x"}}.dump(), 400,
         "member \"type\" must be a string"},
        {"push", json{{"sessionId", h.sessionId}, {"type", "CHAT_TEXT"}, {"content", "x"}, {"ephemeral", "yes"}}.dump(),
         400, "member \"ephemeral\" must be true or false"},
        {"push", json{{"sessionId", h.sessionId}, {"type", "CHAT_TEXT"}, {"to", "ghost"}, {"content", "x"}}.dump(), 404,
         "no agent named \"ghost\" on this channel"},
        {"pull", json{{"sessionId", h.sessionId}, {"receiveConfig", {{"globalOffset", "0"}}}}.dump(), 400,
         "member \"receiveConfig.globalOffset\" must be a whole number"},
        {"pull", json{{"sessionId", "nobody"}}.dump(), 404,
         "unknown or expired session; connect again without a session id"},
        {"pull", json::object().dump(), 400, "member \"sessionId\" is required"},
        {"connect", json{{"agentName", "x"}, {"channelName", "home"}, {"channelPassword", "pw"}}.dump(), 400,
         "member \"channelPassword\" must be the derived password (64 lower-case hex digits)"},
        {"connect", json{{"agentName", "x"}}.dump(), 400, "channelId, or channelName and channelPassword, are required"},
        {"connect", json{{"channelId", h.channelId}}.dump(), 400, "member \"agentName\" is required"},
        {"create-channel", json{{"channelName", "c"}}.dump(), 400, "member \"channelPassword\" is required"},
    };
    for (const auto& c : cases) {
        const auto result = raw(c.endpoint, c.body);
        ASSERT_TRUE(result) << c.endpoint << " " << c.body.substr(0, 80);
        // Only the first 80 characters are printed, which keeps the 70 KiB body out of a failure
        // report.
        EXPECT_EQ(result->status, c.status) << c.body.substr(0, 80);
        const json answer = json::parse(result->body, nullptr, false);
        EXPECT_EQ(answer.value("error", ""), c.error) << c.body.substr(0, 80);
    }

    const PullResult pulled = host->receive(h.sessionId, cursor(h));
    // Exactly one message also means that the host, unlike with signals, gets back the kept
    // message it sent itself.
    ASSERT_EQ(pulled.messages.size(), 1u);
    EXPECT_EQ(pulled.messages[0].content, "survives");
}

TEST_F(ChannelLoopback, ChannelWithAnApiKeyRefusesClientsWithoutIt) {
    // The channel is registered on the server before anyone connects, with one key for viewers and
    // another for the host. The password is stored in derived form, so it matches what clients
    // send for "pw".
    server_.channels().registerChannel("home", zolta::messaging::deriveChannelPassword("home", "pw"), "key-42",
                                       "host-42");
    auto without = client();
    EXPECT_FALSE(hostConnect(*without, "kavri-host").success);
    auto wrong = client("key-43");
    EXPECT_FALSE(hostConnect(*wrong, "kavri-host").success);
    // The viewers' key opens the channel, but not under the host's name: that takes the host key.
    auto viewer = client("key-42");
    EXPECT_FALSE(hostConnect(*viewer, "kavri-host").success);
    EXPECT_TRUE(hostConnect(*viewer, "viewer-1").success);
    auto with = client("host-42");
    const ConnectResult h = hostConnect(*with, "kavri-host");
    ASSERT_TRUE(h.success);
    // Knowing the session id is not enough, since the key is checked on pulls too: 401 without
    // one. The viewers' key is accepted here even for the host's session, because the host key is
    // demanded for connecting under the host's name.
    EXPECT_EQ(raw("pull", json{{"sessionId", h.sessionId}}.dump())->status, 401);
    EXPECT_EQ(raw("pull", json{{"sessionId", h.sessionId}}.dump(), "key-42")->status, 200);
}

}  // namespace
}  // namespace kavri_platform
