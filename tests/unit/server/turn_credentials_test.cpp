// Time-limited TURN credentials: the scheme's arithmetic, and what the hub hands out on connect.
#include "channel_hub.h"
#include "cloud/channel_password.h"
#include "turn_credentials.h"

#include <gtest/gtest.h>

namespace kavri_platform {
namespace {

using nlohmann::json;

TEST(TurnCredentials, NameCarriesTheExpiryAndThePasswordIsTheBase64HmacSha1OfIt) {
    // Worked out independently (Python's hmac and base64) for this secret and name.
    const TurnCredential c = turnCredential("relay-shared-secret", std::string(16, 'a') + std::string(16, 'b'), 0);
    // The name is the expiry in seconds, a colon, then the caller's name. An expiry of 0 is still
    // written out as "0:" and not left off.
    EXPECT_EQ(c.username, "0:aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb");
    const TurnCredential worked = turnCredential("relay-shared-secret", "abababababababababababababababab", 1700003600);
    EXPECT_EQ(worked.username, "1700003600:abababababababababababababababab");
    EXPECT_EQ(worked.credential, "MLkCpS1T0FuNljsOPkglw2iBY0K=");
    // Same name and expiry under another secret: the password must depend on the secret, or anyone
    // who sees the name could work it out.
    EXPECT_NE(turnCredential("other-secret", "abababababababababababababababab", 1700003600).credential,
              worked.credential);
}

TEST(TurnCredentials, OnlyTurnEntriesWithoutTheirOwnUserGetCredentials) {
    const json servers = json::parse(R"([
        {"urls": "stun:192.0.2.1:3478"},
        {"urls": ["stun:192.0.2.1:3478", "turn:192.0.2.1:3478?transport=udp"]},
        {"urls": "turns:relay.example:5349"},
        {"urls": "turn:192.0.2.2", "username": "fixed", "credential": "kept"},
        {"urls": "returns:not-a-relay"}
    ])");
    // With expiry 1000 and name "u", each entry that gets filled in must carry "1000:u".
    const json filled = withTurnCredentials(servers, "s", "u", 1000);
    EXPECT_FALSE(filled[0].contains("username"));
    // Here urls is a list that mixes stun and turn; one turn URL in it is enough for the whole
    // entry to get credentials.
    EXPECT_EQ(filled[1]["username"], "1000:u");
    EXPECT_EQ(filled[1]["credential"], turnCredential("s", "u", 1000).credential);
    EXPECT_EQ(filled[2]["username"], "1000:u");
    EXPECT_EQ(filled[3]["username"], "fixed");
    EXPECT_EQ(filled[3]["credential"], "kept");
    // "returns:" contains "turns:", so the scheme has to be matched at the start of the URL and
    // not anywhere inside it.
    EXPECT_FALSE(filled[4].contains("username"));
}

TEST(TurnCredentials, EveryConnectGetsItsOwnCredentialsValidForTheLifetimeFromThen) {
    ChannelHubConfig config;
    config.iceServers = json::parse(R"([{"urls": "turn:127.0.0.1:3478"}])");
    config.turnSecret = "shared";
    config.turnCredentialLifetime = std::chrono::seconds(600);
    // The extra 500 ms shows that the expiry drops the fraction: 1700000000500 ms becomes
    // 1700000000 s, plus 600 s gives 1700000600.
    int64_t wallMs = 1700000000500;
    ChannelHubClocks clocks;
    // The clock reads wallMs by reference, so adding 5000 below moves the hub's time and the
    // second expiry to 1700000605.
    clocks.wallMs = [&] { return wallMs; };
    ChannelHub hub(config, clocks);
    const std::string password = zolta::messaging::deriveChannelPassword("c", "pw");
    const Caller caller{"", "127.0.0.1"};
    ASSERT_EQ(hub.createChannel("c", password, caller).status, 200);
    const auto connect = [&](const std::string& agent) {
        const HubReply reply = hub.connect(ConnectRequest{agent, "", "", "", "c", password, ""}, caller);
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.data;
    };
    const json first = connect("host");
    wallMs += 5000;
    const json second = connect("viewer");
    const json a = first["iceServers"][0];
    const json b = second["iceServers"][0];
    const std::string nameA = a["username"];
    const std::string nameB = b["username"];
    EXPECT_TRUE(nameA.starts_with("1700000600:")) << nameA;
    EXPECT_TRUE(nameB.starts_with("1700000605:")) << nameB;
    // "1700000600:" is 11 characters long, so substr(11) is the part after the colon, which must
    // differ between two sessions.
    EXPECT_NE(nameA.substr(11), nameB.substr(11));
    // The relay sees the name in clear: the session id, which opens the session, is not in it.
    EXPECT_EQ(nameA.find(first["sessionId"].get<std::string>()), std::string::npos);
    EXPECT_EQ(a["credential"], turnCredential("shared", nameA.substr(11), 1700000600).credential);
}

}  // namespace
}  // namespace kavri_platform
