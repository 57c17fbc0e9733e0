#include "session/ice_configuration.h"

#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavri_host {
namespace {

using testing::LogCapture;

struct UrlCase {
    const char* url;
    bool ok;
    IceServer::Kind kind;
    const char* host;
    uint16_t port;
    const char* transport;
};

TEST(IceServerUrl, ParsesTheForms) {
    using K = IceServer::Kind;
    const UrlCase cases[] = {
        {"stun:stun.example.org", true, K::Stun, "stun.example.org", 3478, ""},
        {"stun:stun.example.org:19302", true, K::Stun, "stun.example.org", 19302, ""},
        {"STUN://10.0.0.1:1234", true, K::Stun, "10.0.0.1", 1234, ""},
        {"turn:turn.example.org?transport=udp", true, K::Turn, "turn.example.org", 3478, "udp"},
        {"turn:127.0.0.1:3479?transport=TCP", true, K::Turn, "127.0.0.1", 3479, "tcp"},
        {"turns:turn.example.org", true, K::Turn, "turn.example.org", 5349, ""},
        {"turn:[::1]:3478", true, K::Turn, "::1", 3478, ""},
        {"stun:[2001:db8::1]", true, K::Stun, "2001:db8::1", 3478, ""},
        {"http://example.org", false, K::Stun, "", 0, ""},
        {"stun.example.org", false, K::Stun, "", 0, ""},
        {"stun:", false, K::Stun, "", 0, ""},
        {"stun:host:0", false, K::Stun, "", 0, ""},
        {"stun:host:70000", false, K::Stun, "", 0, ""},
        {"stun:host:", false, K::Stun, "", 0, ""},
        {"stun:host:12x", false, K::Stun, "", 0, ""},
        {"stun:2001:db8::1", false, K::Stun, "", 0, ""},
        {"turn:host?transport=sctp", false, K::Turn, "", 0, ""},
        {"stun:host?transport=udp", false, K::Stun, "", 0, ""},
        {"turn:user:pass@host", false, K::Turn, "", 0, ""},
        {"turn:ho st", false, K::Turn, "", 0, ""},
        {"turn:[::1", false, K::Turn, "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto server = parseIceServerUrl(c.url, error);
        ASSERT_EQ(server.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(server->kind, c.kind) << c.url;
        EXPECT_EQ(server->host, c.host) << c.url;
        EXPECT_EQ(server->port, c.port) << c.url;
        EXPECT_EQ(server->transport, c.transport) << c.url;
    }
}

TEST(IceConfiguration, ReadsServersWithCredentialsForTurnOnly) {
    LogCapture log;
    const auto servers = nlohmann::json::parse(R"([
        {"urls": "stun:stun.example.org:3478", "username": "ignored", "credential": "ignored"},
        {"urls": ["turn:127.0.0.1:3478?transport=udp", 5, "bogus:x", "turns:relay.example.org"],
         "username": "u", "credential": "p@ss"},
        {"urls": 7}, "not an object", {"username": "no urls"}
    ])");
    const IceConfiguration config = makeIceConfiguration(servers, true);
    ASSERT_EQ(config.servers.size(), 3u);
    EXPECT_TRUE(config.relayOnly);
    EXPECT_EQ(config.servers[0].username, "");
    EXPECT_EQ(config.servers[1].username, "u");
    EXPECT_EQ(config.servers[1].credential, "p@ss");
    EXPECT_TRUE(config.servers[2].secure);
    EXPECT_TRUE(log.has("ice: skipping bogus:x (unknown scheme bogus)"));
    EXPECT_TRUE(log.has("ice: 3 server(s), relay only"));
}

TEST(IceConfiguration, FallsBackToTheDefaultStunServer) {
    LogCapture log;
    ::setenv("KAVRI_STUN_SERVER", "stun:stun.test.invalid:3478", 1);
    for (const char* text : {"[]", "null", R"([{"urls": "nope"}])"}) {
        const IceConfiguration config = makeIceConfiguration(nlohmann::json::parse(text), false);
        ASSERT_EQ(config.servers.size(), 1u) << text;
        EXPECT_EQ(config.servers[0].host, "stun.test.invalid");
    }
    ::unsetenv("KAVRI_STUN_SERVER");
    EXPECT_TRUE(log.has("ice: 1 server(s)"));
    EXPECT_FALSE(defaultStunServer().empty());
}

TEST(IceConfiguration, SkippedUrlsAreLoggedWithoutTheirCredentials) {
    testing::LogCapture log;
    const auto config = makeIceConfiguration(
        nlohmann::json::array({{{"urls", nlohmann::json::array({"turn:user:secret@relay.example:3478",
                                                                "turns://admin:hunter2@relay.example?transport=tcp"})}}}),
        false);
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("user"), std::string::npos) << log.text();
    EXPECT_TRUE(log.hasLineEndingWith("ice: skipping turn:\u2026@relay.example:3478 (credentials in the URL)")) << log.text();
    EXPECT_TRUE(log.hasLineEndingWith("ice: skipping turns://\u2026@relay.example?transport=tcp (credentials in the URL)"))
        << log.text();
}

}  // namespace
}  // namespace kavri_host
