// MessagingChannelApi against a scripted loopback server: what it sends and how it reads answers,
// including malformed and odd ones.
#include "cloud/channel_password.h"
#include "cloud/messaging_channel_api.h"
#include "scripted_http_stub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zolta::messaging {
namespace {

using kavri_host::testing::ScriptedHttpStub;
using nlohmann::json;

// Sets (or unsets) one environment variable for the life of the guard.
class EnvironmentGuard {
public:
    // An empty optional unsets the variable, while an empty string sets it to nothing; the
    // endpoint test below relies on the difference.
    EnvironmentGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back what the constructor found, so a variable that was unset before is unset again and
    // not left empty.
    ~EnvironmentGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// GoogleTest builds a new fixture for each test, so scripted answers, recorded requests and the
// state of api_ do not carry over from one test to the next.
class MessagingChannelApiTest : public ::testing::Test {
protected:
    // Must be declared before api_, whose initializer calls stub_.url(). The reverse order of
    // destruction also keeps the server up until the client is gone.
    ScriptedHttpStub stub_;
    MessagingChannelApi api_{stub_.url(), "key-1"};

    // Runs `call` and returns what it wrote to standard error.
    template <typename Call>
    std::string stderrOf(Call call) {
        ::testing::internal::CaptureStderr();
        // GoogleTest allows one capture of standard error at a time, so calls to stderrOf must not
        // be nested.
        call();
        return ::testing::internal::GetCapturedStderr();
    }
};

// With no channel id given, connect first asks for one by name and then uses the returned id in
// the connect request. Both requests carry the derived password.
TEST_F(MessagingChannelApiTest, ConnectByNameCreatesTheChannelAndNeverSendsTheClearPassword) {
    stub_.answerData("/svc/create-channel", {{"channelId", "ch-1"}});
    stub_.answerData("/svc/connect", {{"sessionId", "s-1"}, {"channelId", "ch-1"}, {"status", "connected"},
                                      {"globalOffset", 7}, {"localOffset", 0}, {"message", "hi"},
                                      {"iceServers", json::array({{{"urls", "stun:x"}}})}});

    // The two empty arguments are the session id and the channel id. The last one, the poll
    // source, is not part of either request; it is kept as the default for later receives.
    const ConnectResult result = api_.connect("home", "secret pw", "kavri-host", "", "", false, "private", "CACHE");

    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.sessionId, "s-1");
    EXPECT_EQ(result.channelId, "ch-1");
    EXPECT_EQ(result.status, "connected");
    EXPECT_EQ(result.globalOffset, 7);
    EXPECT_EQ(result.localOffset, 0);
    EXPECT_EQ(result.message, "hi");
    EXPECT_EQ(result.iceServers, json::array({{{"urls", "stun:x"}}}));
    EXPECT_EQ(api_.defaultPollSource(), "CACHE");

    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The expected value comes from the same function the client side offers, so this checks which
    // password is sent, not how it is derived.
    const std::string derived = deriveChannelPassword("home", "secret pw");
    EXPECT_EQ(requests[0].path, "/svc/create-channel");
    EXPECT_EQ(requests[0].json(), (json{{"channelName", "home"}, {"channelPassword", derived}}));
    EXPECT_EQ(requests[1].path, "/svc/connect");
    // The whole body is compared, so an extra member would fail as well. There is no sessionId,
    // because the one passed in was empty.
    EXPECT_EQ(requests[1].json(),
              (json{{"agentName", "kavri-host"},
                    {"agentContext", {{"agentType", "CPP-AGENT"}, {"descriptor", "zolta::messaging::MessagingChannelApi"}}},
                    {"enableWebrtcRelay", false},
                    {"channelId", "ch-1"},
                    {"channelName", "home"},
                    {"channelPassword", derived},
                    {"apiKeyScope", "private"}}));
    for (const auto& request : requests) {
        // The search runs over the raw body, so the clear password would be found under any member
        // name.
        EXPECT_EQ(request.body.find("secret pw"), std::string::npos);
        EXPECT_EQ(request.headers.at("X-Api-Key"), "key-1");
    }
}

TEST_F(MessagingChannelApiTest, ConnectWithOnlyAChannelIdSendsNoNamePasswordOrSession) {
    stub_.answerData("/svc/connect", {{"sessionId", "s-1"}});
    const ConnectResult result = api_.connect("", "", "viewer", "", "ch-9");
    EXPECT_TRUE(result.success);
    // The answer has no offsets, and -1 stands for an offset that was not given.
    EXPECT_EQ(result.globalOffset, -1);
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json body = requests[0].json();
    EXPECT_EQ(body["channelId"], "ch-9");
    EXPECT_EQ(body["enableWebrtcRelay"], false);
    EXPECT_EQ(body["apiKeyScope"], "private");
    // The body is const, and operator[] on a const json needs the key to exist, so absence is
    // checked with contains.
    for (const char* absent : {"channelName", "channelPassword", "sessionId"}) EXPECT_FALSE(body.contains(absent)) << absent;
}

TEST_F(MessagingChannelApiTest, ConnectWithoutChannelIdNeedsNameAndPassword) {
    // Each pair lacks one half, and one half is not enough when there is no channel id.
    for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{{"", "pw"}, {"home", ""}}) {
        ConnectResult result;
        const std::string err = stderrOf([&] { result = api_.connect(name, password, "kavri-host"); });
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.globalOffset, -1);
        // The failure is reported on standard error and through success, not thrown to the caller.
        EXPECT_EQ(err,
                  "Exception in connect operation: Missing channelId or channelName+channelPassword for connect "
                  "operation\n");
    }
    EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(MessagingChannelApiTest, ConfigurationMapFillsTheRichestConnect) {
    stub_.answerData("/svc/connect", {{"sessionId", "s"}});
    // Only the keys given are set; the rest take their defaults. The first call asks for CACHE and
    // the second names no poll source, which is why the default ends up as AUTO.
    api_.connect(std::map<std::string, std::string>{{"channelId", "c"}, {"agentName", "a"}, {"sessionId", "old"},
                                                    {"enableWebrtcRelay", "true"}, {"pollSource", "CACHE"}});
    // The relay is switched on by the exact text true, so TRUE reads as false. An empty scope
    // falls back to private.
    api_.connect(std::map<std::string, std::string>{{"channelId", "c"}, {"enableWebrtcRelay", "TRUE"}, {"apiKeyScope", ""}});
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json()["sessionId"], "old");
    EXPECT_EQ(requests[0].json()["agentName"], "a");
    EXPECT_EQ(requests[0].json()["enableWebrtcRelay"], true);
    EXPECT_EQ(requests[1].json()["enableWebrtcRelay"], false);
    EXPECT_EQ(requests[1].json()["apiKeyScope"], "private");
    EXPECT_EQ(api_.defaultPollSource(), "AUTO");
}

TEST_F(MessagingChannelApiTest, ConnectAnswersThatDoNotGiveASessionFail) {
    // A connect succeeds only with a 2xx status, readable JSON and a sessionId in data. Each row
    // breaks one of these, and the last has a session but an offset of the wrong type.
    const std::vector<std::pair<int, std::string>> answers{
        {200, R"({"status":"ok"})"},                          // no data
        {200, R"({"data":{"channelId":"c"}})"},               // data without sessionId
        {200, "<html>not json</html>"},                       // not JSON at all
        {403, R"({"data":{"sessionId":"s"}})"},               // a session, but not a 2xx
        {200, R"({"data":{"sessionId":"s","globalOffset":"7"}})"},  // wrong member type
    };
    for (const auto& [status, body] : answers) {
        // Scripting the same path again replaces the answer, so each round sees only its own row.
        stub_.answer("/svc/connect", status, body);
        ConnectResult result;
        const std::string err = stderrOf([&] { result = api_.connect("", "", "a", "", "c"); });
        EXPECT_FALSE(result.success) << body;
        // The result is left at its defaults even in the rows whose body does hold a session id.
        EXPECT_EQ(result.sessionId, "") << body;
        EXPECT_EQ(result.globalOffset, -1) << body;
        // The quoted 7 occurs only in the row with the wrong type. That row is reported as an
        // exception, while the others fail without a word on standard error.
        if (body.find("\"7\"") != std::string::npos) {
            EXPECT_EQ(err, "Exception in connect operation: type must be number, but is string\n");
        } else {
            EXPECT_EQ(err, "") << body;
        }
    }
}

TEST_F(MessagingChannelApiTest, ConnectOffsetsComeFromStateUnlessTopLevelHasThem) {
    // Here the offsets exist only inside state, so 4 and 2 are taken from there.
    stub_.answerData("/svc/connect", {{"sessionId", "s"}, {"state", {{"globalOffset", 4}, {"localOffset", 2}}}});
    ConnectResult result = api_.connect("", "", "a", "", "c");
    EXPECT_EQ(result.globalOffset, 4);
    EXPECT_EQ(result.localOffset, 2);

    // Now both places have offsets and the top level wins: 9 over 4, and 8.9, cut to 8, over 2.
    stub_.answerData("/svc/connect", {{"sessionId", "s"}, {"globalOffset", 9}, {"localOffset", 8.9},
                                      {"state", {{"globalOffset", 4}, {"localOffset", 2}}}, {"iceServers", "none"}});
    result = api_.connect("", "", "a", "", "c");
    EXPECT_EQ(result.globalOffset, 9);
    EXPECT_EQ(result.localOffset, 8);  // a floating-point offset is truncated
    EXPECT_EQ(result.iceServers, json::array());  // only an array is taken
}

TEST_F(MessagingChannelApiTest, CreateChannelFailuresLeaveTheConnectWithoutChannelId) {
    // The rows are an id of the wrong type, data that is not an object, and text that is not JSON.
    // Only the first is reported on standard error.
    const std::vector<std::pair<std::string, std::string>> answers{
        {R"({"data":{"channelId":42}})", "create-channel failed: type must be string, but is number\n"},
        {R"({"data":"ch"})", ""},
        {"garbage", ""},
    };
    for (const auto& [body, expectedErr] : answers) {
        stub_.answer("/svc/create-channel", 200, body);
        stub_.answerData("/svc/connect", {{"sessionId", "s"}});
        ConnectResult result;
        const std::string err = stderrOf([&] { result = api_.connect("home", "pw", "a"); });
        EXPECT_EQ(err, expectedErr) << body;
        EXPECT_TRUE(result.success) << body;  // the connect goes on by name and password
        // The connect is the last request of each round, so back() is the one that must lack the
        // channel id.
        EXPECT_FALSE(stub_.requests().back().json().contains("channelId")) << body;
    }
}

TEST_F(MessagingChannelApiTest, DebugLinesNeverCarrySecrets) {
    // api_ was built before this line, so the debug switch cannot have been read in its
    // constructor. The guard keeps it set for both connects below.
    EnvironmentGuard debug("CPPAGENT_DEBUG", "1");
    stub_.answerData("/svc/create-channel", {{"channelId", "channel-id-capability"}});
    stub_.answerData("/svc/connect",
                     {{"sessionId", "session-secret"},
                      {"channelId", "channel-id-capability"},
                      {"status", "resumed"},
                      {"iceServers", json::array({{{"urls", "turn:relay.example:3478"},
                                                   {"username", "turn-user"},
                                                   {"credential", "turn-secret"}}})}});
    // The fourth argument is an earlier session id. The debug line may show it only as
    // resuming=yes.
    const std::string err = stderrOf([&] { api_.connect("home", "secret pw", "a", "old-session"); });
    EXPECT_NE(err.find("[DEBUG] create-channel status=200\n"), std::string::npos) << err;
    // Sensitive values appear in reduced form: the old session as yes or no, the ICE servers as a
    // count, here 1.
    EXPECT_NE(err.find("[DEBUG] connect status=200 agent=a channel=home resuming=yes answer=resumed iceServers=1\n"),
              std::string::npos)
        << err;
    // The derived password is listed next to the clear one, since it is what the server accepts.
    // The channel id counts as a secret too.
    for (const std::string& secret : {std::string("secret pw"), deriveChannelPassword("home", "secret pw"),
                                     std::string("session-secret"), std::string("old-session"),
                                     std::string("channel-id-capability"), std::string("turn-user"),
                                     std::string("turn-secret")})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;

    // The server's error text must reach both the caller's message and the debug line. No session
    // id is passed this time, so the line says resuming=no.
    stub_.answer("/svc/connect", 403, R"({"error":"channel name or password is wrong"})");
    const std::string refused = stderrOf([&] { EXPECT_EQ(api_.connect("home", "pw", "a").message, "channel name or password is wrong"); });
    EXPECT_NE(refused.find("[DEBUG] connect status=403 agent=a channel=home resuming=no error=channel name or password is wrong"),
              std::string::npos)
        << refused;
}

TEST_F(MessagingChannelApiTest, ReceiveSendsTheCursorAndReadsMessagesEventsAndEphemerals) {
    // One message and two events make the three entries expected in messages, in that order. The
    // event 17 is not an object and still takes a place in the list. Ephemeral events go to a list
    // of their own.
    stub_.answerData("/svc/pull",
                     {{"messages", json::array({{{"from", "v"}, {"type", "webrtc-signaling"}, {"content", "m1"},
                                                  {"globalOffset", 5}, {"timestamp", 1700000000000}}})},
                      {"events", json::array({{{"type", "CUSTOM"}, {"content", "e1"}}, 17})},
                      {"ephemeralEvents", json::array({{{"type", "CHAT_WEBRTC_SIGNAL"}, {"ephemeral", true},
                                                        {"to", "kavri-host"}, {"localOffset", 3}}})},
                      {"globalOffset", 5},
                      {"nextGlobalOffset", 9},
                      {"localOffset", 3}});
    // This call only sets the default poll source. The stub has no script for the path and answers
    // an empty object, so no session comes back, yet CACHE is kept.
    api_.connect("", "", "a", "", "c", false, "private", "CACHE");
    // The empty poll source means the default, which is why the request below carries CACHE. The
    // 5, 3 and 100 are sent as global offset, local offset and limit.
    const PullResult result = api_.receive("s-1", ReceiveConfig{5, 3, 100, ""});

    ASSERT_EQ(result.messages.size(), 3u);
    EXPECT_EQ(result.messages[0].content, "m1");
    EXPECT_EQ(result.messages[0].type, MessageType::WEBRTC_SIGNALING);
    EXPECT_EQ(result.messages[0].from, "v");
    EXPECT_EQ(result.messages[0].timestamp, 1700000000000);
    EXPECT_EQ(result.messages[0].globalOffset, 5);
    EXPECT_EQ(result.messages[1].content, "e1");
    EXPECT_EQ(result.messages[1].type, MessageType::CUSTOM);
    EXPECT_EQ(result.messages[2].content, "");  // not an object: every field at its default
    EXPECT_EQ(result.messages[2].globalOffset, -1);
    ASSERT_EQ(result.ephemeralMessages.size(), 1u);
    // The event came in as CHAT_WEBRTC_SIGNAL, a second wire name for the same type.
    EXPECT_EQ(result.ephemeralMessages[0].type, MessageType::WEBRTC_SIGNALING);
    EXPECT_TRUE(result.ephemeralMessages[0].ephemeral);
    EXPECT_EQ(result.ephemeralMessages[0].localOffset, 3);
    EXPECT_EQ(result.globalOffset, 9);  // nextGlobalOffset wins
    EXPECT_EQ(result.localOffset, 3);

    const json pull = stub_.requests().back().json();
    EXPECT_EQ(pull, (json{{"sessionId", "s-1"},
                          {"receiveConfig", {{"globalOffset", 5}, {"localOffset", 3}, {"limit", 100}, {"pollSource", "CACHE"}}}}));
}

TEST_F(MessagingChannelApiTest, ReceiveFailuresGiveAnEmptyResult) {
    // A bad message spoils the whole pull: the third row has a next offset of 3, but the result
    // stays at -1, so the cursor does not move past messages that were never delivered. In the
    // last row the messages object is skipped without a report, and the error comes from 1e300,
    // which does not fit the offset.
    const std::vector<std::tuple<int, std::string, std::string>> answers{
        {200, R"({"data":{}})", ""},  // neither offset: -1
        {500, R"({"data":{"nextGlobalOffset":3}})", ""},
        {200, R"({"data":{"messages":[{"from":5}],"nextGlobalOffset":3}})",
         "Exception in receive operation: type must be string, but is number\n"},
        {200, R"({"data":{"messages":[{"encrypted":"yes"}]}})",
         "Exception in receive operation: type must be boolean, but is string\n"},
        {200, R"({"data":{"messages":{"not":"an array"},"nextGlobalOffset":1e300}})",
         "Exception in receive operation: number out of range: 1e+300\n"},
    };
    for (const auto& [status, body, expectedErr] : answers) {
        stub_.answer("/svc/pull", status, body);
        PullResult result;
        const std::string err = stderrOf([&] { result = api_.receive("s", ReceiveConfig{}); });
        EXPECT_EQ(err, expectedErr) << body;
        EXPECT_TRUE(result.messages.empty()) << body;
        EXPECT_EQ(result.globalOffset, -1) << body;
        EXPECT_EQ(result.localOffset, -1) << body;
    }
}

TEST(MessageTypeNames, WireNamesReadAndWrite) {
    EXPECT_EQ(messageTypeName(MessageType::WEBRTC_SIGNALING), "webrtc-signaling");
    EXPECT_EQ(messageTypeName(MessageType::GAME_SYNC), "GAME_SYNC");
    // Names are matched with their exact case, and anything unknown reads as CHAT_TEXT. Two names
    // read as WEBRTC_SIGNALING but only webrtc-signaling is written, so a type read from
    // CHAT_WEBRTC_SIGNAL goes out under the other name.
    const std::vector<std::pair<std::string, MessageType>> reads{
        {"CHAT_TEXT", MessageType::CHAT_TEXT},         {"CHAT_FILE", MessageType::CHAT_FILE},
        {"webrtc-signaling", MessageType::WEBRTC_SIGNALING}, {"CHAT_WEBRTC_SIGNAL", MessageType::WEBRTC_SIGNALING},
        {"GAME_STATE", MessageType::GAME_STATE},       {"GAME_INPUT", MessageType::GAME_INPUT},
        {"CUSTOM", MessageType::CUSTOM},               {"custom", MessageType::CHAT_TEXT},
        {"WEBRTC-SIGNALING", MessageType::CHAT_TEXT},  {"whatever", MessageType::CHAT_TEXT},
    };
    for (const auto& [name, type] : reads) EXPECT_EQ(messageTypeFromName(name), type) << name;
}

TEST_F(MessagingChannelApiTest, PushesCarryTheWireTypeAndEphemeralOnlyForSignals) {
    // The push path has no script yet, so the stub's plain 200 is what makes both of these
    // succeed.
    EXPECT_TRUE(api_.send(MessageType::GAME_STATE, "c1", "v", "s", false));
    EXPECT_TRUE(api_.sendWebRtcSignaling("v", "{\"type\":\"offer\"}", "s"));
    // From here on both kinds of push are refused. They still reach the server, so four requests
    // are recorded below.
    stub_.answer("/svc/push", 404, R"({"error":"no agent"})");
    EXPECT_FALSE(api_.send(MessageType::CHAT_TEXT, "c2", "gone", "s", false));
    EXPECT_FALSE(api_.sendWebRtcSignaling("gone", "{}", "s"));

    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].json(),
              (json{{"sessionId", "s"}, {"type", "GAME_STATE"}, {"to", "v"}, {"content", "c1"}, {"encrypted", false}}));
    // The signal is itself JSON but travels as a string in content, not as a nested object. The
    // game state push above has no ephemeral member at all.
    EXPECT_EQ(requests[1].json(), (json{{"sessionId", "s"}, {"type", "webrtc-signaling"}, {"to", "v"},
                                        {"content", "{\"type\":\"offer\"}"}, {"encrypted", false}, {"ephemeral", true}}));
}

TEST_F(MessagingChannelApiTest, EncryptedSendIsRefusedWithoutARequest) {
    // Starts as true, so the false checked below has to come from send.
    bool sent = true;
    const std::string err = stderrOf([&] { sent = api_.send(MessageType::CHAT_TEXT, "x", "", "s", true); });
    EXPECT_FALSE(sent);
    EXPECT_EQ(err,
              "send(): encrypted delivery was requested, but this agent cannot encrypt — refusing to transmit the "
              "message in the clear. Send it unencrypted only if that is acceptable.\n");
    EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(MessagingChannelApiTest, AfterDisconnectNothingIsSent) {
    // The server refuses the disconnect on purpose, to show that the client closes itself whatever
    // the answer is.
    stub_.answer("/svc/disconnect", 500, "{}");
    EXPECT_FALSE(api_.disconnect("s"));  // refused, and still the end of this instance
    const PullResult pulled = api_.receive("s", ReceiveConfig{});
    EXPECT_EQ(pulled.globalOffset, -1);
    EXPECT_FALSE(api_.sendWebRtcSignaling("v", "{}", "s"));
    EXPECT_FALSE(api_.connect("", "", "a", "", "c").success);
    // The receive, the signal and the connect all failed without reaching the server; only the
    // disconnect was recorded.
    EXPECT_EQ(stub_.paths(), std::vector<std::string>{"/svc/disconnect"});
    EXPECT_EQ(stub_.requests()[0].json(), (json{{"sessionId", "s"}}));
}

TEST_F(MessagingChannelApiTest, AgentListsReadEveryMemberAndKeepWhatCameBeforeABadOne) {
    // The second agent has null metadata, which reads as empty. The third has a number as a
    // metadata value, which stops the reading there, so the first two are kept.
    stub_.answerData("/svc/list-agents",
                     json::array({{{"agentName", "host"}, {"agentType", "CPP-AGENT"}, {"descriptor", "d"},
                                   {"ipAddress", "127.0.0.1"}, {"metadata", {{"k", "v"}}}, {"role", "member"}},
                                  {{"agentName", "viewer"}, {"metadata", nullptr}, {"role", nullptr}},
                                  {{"agentName", "bad"}, {"metadata", {{"k", 1}}}}}));
    std::vector<AgentInfo> agents;
    const std::string err = stderrOf([&] { agents = api_.getActiveAgents("s"); });
    EXPECT_EQ(err, "Exception in getActiveAgents: type must be string, but is number\n");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].agentName, "host");
    EXPECT_EQ(agents[0].agentType, "CPP-AGENT");
    EXPECT_EQ(agents[0].ipAddress, "127.0.0.1");
    EXPECT_EQ(agents[0].metadata, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(agents[1].agentName, "viewer");
    EXPECT_TRUE(agents[1].metadata.empty());

    // Metadata that is neither null nor an object is an error. The bad agent is the first here, so
    // nothing came before it and the list is empty.
    stub_.answerData("/svc/list-system-agents", json::array({{{"agentName", "sys"}, {"metadata", "x"}}}));
    const std::string sysErr = stderrOf([&] { EXPECT_TRUE(api_.getSystemAgents("s").empty()); });
    EXPECT_EQ(sysErr, "Exception in getSystemAgents: type must be object, but is string\n");
    EXPECT_EQ(stub_.requests().back().path, "/svc/list-system-agents");
}

TEST_F(MessagingChannelApiTest, DatagramPathIsInert) {
    // A datagram push reports failure and a pull gives the empty result. Neither falls back to an
    // HTTP request.
    EXPECT_FALSE(api_.udpPush("x", "v", "s"));
    EXPECT_EQ(api_.udpPull("s", ReceiveConfig{}).globalOffset, -1);
    EXPECT_TRUE(stub_.requests().empty());
}

TEST(ChannelDatagramEndpoint, HostAndPortFromTheBaseUrlAndTheEnvironment) {
    struct Case {
        std::string url;
        std::optional<std::string> variable;
        std::string host;
        int32_t port;
    };
    // The variable wins only if it is a usable port: 70000 is above 65535, and udp and the empty
    // text are no numbers, so the URL's 8480 stays, while 5000 replaces it. A URL with no port or
    // port 0 gives 9999, even for https. A URL that cannot be read gives localhost as well.
    const std::vector<Case> cases{
        {"https://msg.example/api/v1", std::nullopt, "msg.example", 9999},
        {"http://10.0.0.2:0/x", std::nullopt, "10.0.0.2", 9999},
        {"http://10.0.0.2:8480/x", std::nullopt, "10.0.0.2", 8480},
        {"http://10.0.0.2:8480/x", "70000", "10.0.0.2", 8480},
        {"http://10.0.0.2:8480/x", "udp", "10.0.0.2", 8480},
        {"http://10.0.0.2:8480/x", "", "10.0.0.2", 8480},
        {"http://10.0.0.2:8480/x", "5000", "10.0.0.2", 5000},
        {"not a url with spaces:/", std::nullopt, "localhost", 9999},
    };
    for (const auto& c : cases) {
        // Set before the client is built and restored after it is gone. An empty optional unsets
        // the variable, so a value from the surrounding environment cannot change a case.
        EnvironmentGuard guard("MESSAGING_UDP_PORT", c.variable);
        const MessagingChannelApi api(c.url, "");
        EXPECT_EQ(api.datagramEndpoint().host, c.host) << c.url;
        EXPECT_EQ(api.datagramEndpoint().port, c.port) << c.url << " " << c.variable.value_or("unset");
        // No datagram socket is open, whatever endpoint was worked out.
        EXPECT_EQ(api.datagramEndpoint().socket, -1);
    }
}

}  // namespace
}  // namespace zolta::messaging
