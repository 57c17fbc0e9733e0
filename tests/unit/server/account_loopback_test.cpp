// kavri-platform's account and device service over loopback, with a hand-driven clock.
#include "cloud/messaging_channel_api.h"
#include "platform_server.h"
#include "secrets.h"
#include "support/loopback_post.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>

namespace kavri_platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Passwords of the two accounts AccountServer creates. The sign-in error cases spell the first one
// out again inside raw JSON, to show that a real password with an unknown e-mail answers like a
// wrong password, so a change here needs the same change there.
constexpr const char* kAnnPassword = "ann-password-1";
constexpr const char* kBobPassword = "bob-password-2";

// A reply flattened for assertions. status stays 0 when no HTTP response arrived, so a lost
// connection fails a status check instead of crashing. A body that is not JSON parses to a
// discarded value without throwing, and text keeps the raw reply for failure messages.
struct Answer {
    int status = 0;
    json body;
    std::string text;
};

// A running server with two accounts, its clock and the requests the tests make.
class AccountServer {
public:
    // The server reads its time through the lambda, so now_ is the one clock behind sessions,
    // tickets and limits here. gtest's ASSERT macros cannot be used in a constructor, so a failed
    // bind is thrown and fails the test that way.
    explicit AccountServer(const std::string& database = "", const std::string& postgres = "")
        : server_(options(database, postgres), [this] { return now_.load(); }) {
        std::string error;
        if (!server_.bind(error)) throw std::runtime_error(error);
        server_.start();
        // A second server on the same database finds the accounts already there and must not
        // create them again; the restart and two-server tests depend on that. Ann is created in
        // mixed case and looked up in lower case, so the check also relies on addresses being
        // matched in lower case.
        if (!server_.accounts()->userByEmail("ann@example.org")) {
            EXPECT_EQ(createAccount(*server_.accounts(), "Ann@Example.org", "Ann", kAnnPassword, 1000), "");
            // Bob has no display name. The ticket test expects a host to see him as "bob", the
            // part of his address before the @.
            EXPECT_EQ(createAccount(*server_.accounts(), "bob@example.org", "", kBobPassword, 1000), "");
        }
    }

    // Static because it runs in the constructor's initializer list, before server_ exists.
    static ServerOptions options(const std::string& database, const std::string& postgres) {
        ServerOptions o;
        o.postgresUrl = postgres;
        // Port 0 lets the system choose a free port, so two servers can run in one test. Requests
        // must therefore go through baseUrl() or port(), not a fixed number.
        o.port = 0;
        o.threads = 8;
        o.databasePath = database;
        // The same low count is passed to createAccount above, which keeps the many sign-ins in
        // these tests quick. The concurrency test creates its own account with 100000 instead,
        // because it needs a slow check.
        o.account.passwordIterations = 1000;
        return o;
    }

    // Moves the clock without waiting. The chrono literals convert to milliseconds, so advance(7 *
    // 24h) adds 604,800,000 to now_. Real time has no effect on now_.
    void advance(std::chrono::milliseconds by) { now_ += by.count(); }

    Answer post(const std::string& path, const json& body, httplib::Headers headers = {}) {
        return postText(path, body.dump(), std::move(headers));
    }
    // Sends the body exactly as given, which lets a test post text that is not JSON; post() goes
    // through here with a serialized object. A new client is made for each call, so no connection
    // or header carries over between requests.
    Answer postText(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
        httplib::Client http(server_.baseUrl());
        http.set_read_timeout(30, 0);  // a loaded test machine must not turn into a failure
        const auto result = http.Post((std::string(AccountService::kPathPrefix) + path).c_str(), headers, body,
                                      "application/json");
        if (!result) return {};
        return Answer{result->status, json::parse(result->body, nullptr, false), result->body};
    }
    // The same request from another loopback address, as another client.
    Answer postFrom(const std::string& address, const std::string& path, const json& body) {
        // Failed sign-ins and waiting browser sign-ins are counted by source address, so a test
        // can play several clients by choosing different 127.0.0.x addresses. The reply comes back
        // in the same Answer form as from post().
        const auto a = kavri_host::testing::postFrom(address, server_.port(), AccountService::kPathPrefix + path, body.dump());
        return Answer{a.status, json::parse(a.body, nullptr, false), a.body};
    }
    // The service knows two kinds of caller. A user's session token goes in Authorization, for
    // registering a PC, signing out and the viewer calls; a PC's own credential goes in
    // X-Device-Credential, for its connect, heartbeat and verify calls.
    static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    static httplib::Headers credential(const std::string& value) { return {{"X-Device-Credential", value}}; }

    // EXPECT is used because an ASSERT cannot leave a function that returns a value. After a
    // failure the token is empty if the reply was a JSON object; value() throws on anything else,
    // and that also fails the test.
    std::string signIn(const std::string& email, const std::string& password) {
        const Answer a = post("/auth/login", {{"email", email}, {"password", password}});
        EXPECT_EQ(a.status, 200) << a.text;
        return a.body.value("token", "");
    }
    // What a PC has to remember. The credential comes from the registration reply and the server
    // keeps just its hash, so a test must hold on to this struct to act as the PC later.
    struct Device {
        std::string id, credential;
    };
    Device registerPc(const std::string& token, const std::string& name) {
        const Answer a = post("/devices", {{"name", name}, {"platform", "linux"}}, bearer(token));
        EXPECT_EQ(a.status, 200) << a.text;
        return Device{a.body.value("id", ""), a.body.value("credential", "")};
    }
    // With no agent given, the request names none and the ticket is not bound to one. The status
    // is left to the caller, since some tests expect 404 or 401 here.
    Answer viewerConnect(const std::string& token, const std::string& deviceId, const std::string& agent = "") {
        const json body = agent.empty() ? json::object() : json{{"agentName", agent}};
        return post("/viewer/devices/" + deviceId + "/connect", body, bearer(token));
    }
    // An empty agent leaves the member out altogether, which plays a host that names no agent.
    // That is a different case from naming the wrong one, and the ticket test tries both.
    Answer verify(const Device& device, const std::string& ticket, const std::string& agent = "") {
        json body{{"ticket", ticket}};
        if (!agent.empty()) body["agent"] = agent;
        return post("/devices/" + device.id + "/verify", body, credential(device.credential));
    }

    // Milliseconds. Atomic because server threads read it while the test thread advances it. It
    // must stay declared above server_: members are built in order and destroyed in reverse, so
    // the clock exists before the server can ask for the time and outlives it.
    std::atomic<int64_t> now_{1'800'000'000'000};
    PlatformServer server_;
};

// gtest builds a new fixture object for each test, so each one starts with its own server and its
// own clock. AccountServer is kept apart from ::testing::Test so that other tests can create one
// or two servers by hand.
class AccountLoopback : public ::testing::Test, public AccountServer {};

TEST_F(AccountLoopback, APcSignsInRegistersAndGetsAChannelOnlyItsKeyOpens) {
    const Answer login = post("/auth/login", {{"email", "ANN@example.org"}, {"password", kAnnPassword}});
    // An ASSERT, because login is const and operator[] on a const json object must not be given a
    // missing member. The test has to stop before it reads user and token out of an error reply.
    ASSERT_EQ(login.status, 200) << login.text;
    EXPECT_EQ(login.body["user"]["displayName"], "Ann");
    const std::string token = login.body["token"];
    EXPECT_EQ(token.size(), 64u);

    const Device pc = registerPc(token, "Den PC");
    ASSERT_FALSE(pc.id.empty());
    ASSERT_EQ(pc.credential.size(), 64u);
    // Only the credential's hash is kept.
    EXPECT_EQ(server_.accounts()->device(pc.id)->credentialHash, sha256Hex(pc.credential));

    const Answer channel = post("/devices/" + pc.id + "/connect", json::object(), credential(pc.credential));
    ASSERT_EQ(channel.status, 200) << channel.text;
    EXPECT_EQ(channel.body["name"], "Den PC");
    const std::string name = channel.body["channel"], password = channel.body["password"], key = channel.body["apiKey"];
    ASSERT_FALSE(name.empty());
    ASSERT_FALSE(password.empty());
    ASSERT_FALSE(key.empty());

    const std::string messaging = server_.baseUrl() + ChannelService::kPathPrefix;
    // The three clients differ in nothing but their key. Channel name and password are right in
    // all three connects below, so the two refusals can come from the key alone.
    zolta::messaging::MessagingChannelApi withKey(messaging, key), withoutKey(messaging, ""), wrongKey(messaging, "x");
    EXPECT_TRUE(withKey.connect(name, password, "kavri-host", "", "", false, "private", "CACHE").success);
    EXPECT_FALSE(withoutKey.connect(name, password, "kavri-host", "", "", false, "private", "CACHE").success);
    EXPECT_FALSE(wrongKey.connect(name, password, "kavri-host", "", "", false, "private", "CACHE").success);

    // A second PC gets its own channel and key.
    const Device second = registerPc(token, "Laptop");
    const Answer other = post("/devices/" + second.id + "/connect", json::object(), credential(second.credential));
    // Both PCs belong to Ann and were registered with the same session, so a difference here shows
    // that channel and key belong to the PC and not to the account.
    EXPECT_NE(other.body["channel"], name);
    EXPECT_NE(other.body["apiKey"], key);
}

TEST_F(AccountLoopback, DeviceCallsNeedTheirOwnCredential) {
    const std::string token = signIn("ann@example.org", kAnnPassword);
    const Device a = registerPc(token, "A"), b = registerPc(token, "B");
    for (const std::string call : {"/connect", "/heartbeat", "/verify"}) {
        // Four wrong callers: no credential, the right one with a character added, the valid one
        // of another PC of the same account, and a valid one under an unknown id. With three calls
        // that makes 12 requests, and an unknown id answers 401 like the rest, so the reply does
        // not tell which ids exist.
        const std::vector<std::pair<std::string, httplib::Headers>> refused{
            {a.id, {}},
            {a.id, credential(a.credential + "0")},
            {a.id, credential(b.credential)},
            {"unknown", credential(a.credential)},
        };
        for (const auto& [id, headers] : refused) {
            // The empty body also goes to /verify, which normally carries a ticket. The 401
            // expected there means the credential is judged before anything the body lacks.
            const Answer answer = post("/devices/" + id + call, json::object(), headers);
            EXPECT_EQ(answer.status, 401) << call << " " << answer.text;
            EXPECT_TRUE(answer.body["error"].is_string());
        }
    }
    // Registering needs a live session.
    EXPECT_EQ(post("/devices", {{"name", "X"}}).status, 401);
    // One character changes and the length stays that of a real token, so the refusal is about its
    // value and not its shape.
    std::string forged = token;
    forged[0] = forged[0] == '0' ? '1' : '0';  // a changed character, whatever the token starts with
    EXPECT_EQ(post("/devices", {{"name", "X"}}, bearer(forged)).status, 401);
    // The session is good here and the name is missing, which gives 400. The 401 answers above
    // therefore come from the session check and not from the body.
    EXPECT_EQ(post("/devices", json::object(), bearer(token)).status, 400);
}

TEST_F(AccountLoopback, SignInErrorsSessionsExpireAndSignOutEndsThem) {
    // A wrong password and an unknown e-mail must give the same status and text, so that the
    // answer does not reveal who has an account. The other three are malformed requests, which get
    // 400 and a message naming the problem.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {R"({"email":"ann@example.org","password":"wrong-password"})", 401, "Wrong e-mail or password."},
        {R"({"email":"nobody@example.org","password":"ann-password-1"})", 401, "Wrong e-mail or password."},
        {R"({"email":"ann@example.org"})", 400, "member \"password\" is required"},
        {R"({"email":7,"password":"x"})", 400, "member \"email\" must be a string"},
        {"not json", 400, "the body is not valid JSON"},
    };
    // One of these requests is a wrong password for Ann, well below the five that would close her
    // account to this address, so signIn below still succeeds.
    for (const auto& [body, status, error] : cases) {
        const Answer answer = postText("/auth/login", body);
        EXPECT_EQ(answer.status, status) << body;
        EXPECT_EQ(answer.body.value("error", ""), error) << body;
    }

    const std::string token = signIn("ann@example.org", kAnnPassword);
    EXPECT_EQ(post("/viewer/devices", json::object(), bearer(token)).status, 200);
    // The token worked a moment ago and is refused at exactly seven days, so the end of a
    // session's life is already outside it.
    advance(7 * 24h);
    EXPECT_EQ(post("/viewer/devices", json::object(), bearer(token)).status, 401);

    const std::string fresh = signIn("ann@example.org", kAnnPassword);
    // The clock does not move between signing in and signing out, so the 401 that follows comes
    // from the sign-out and not from expiry.
    EXPECT_EQ(post("/auth/logout", json::object(), bearer(fresh)).status, 200);
    EXPECT_EQ(post("/viewer/devices", json::object(), bearer(fresh)).status, 401);
}

TEST_F(AccountLoopback, FailedSignInsAreLimitedPerAccountAndPerAddress) {
    // Five wrong guesses are still answered 401. The sixth request, although it has the right
    // password, is the first to get 429.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post("/auth/login", {{"email", "ann@example.org"}, {"password", "guess"}}).status, 401);
    }
    // The right password waits out the window too; another account does not.
    const Answer blocked = post("/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body["error"], "Too many failed sign-ins. Try again in a few minutes.");
    EXPECT_EQ(post("/auth/login", {{"email", "bob@example.org"}, {"password", kBobPassword}}).status, 200);
    // The failures were all made at one clock value, so after exactly 15 minutes their window has
    // passed, and the count for the address has started again before the next part fills it.
    advance(15min);
    EXPECT_EQ(post("/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}}).status, 200);

    // Spreading guesses over many e-mail addresses hits the limit of the address they come from.
    for (int i = 0; i < 20; ++i) {
        // Each e-mail is tried once, so no account comes near its own limit of five. What fills up
        // is the count of the shared source address: after 20 failures even Bob's right password
        // is refused, though nobody guessed at his account.
        post("/auth/login", {{"email", "user" + std::to_string(i) + "@example.org"}, {"password", "guess"}});
    }
    EXPECT_EQ(post("/auth/login", {{"email", "bob@example.org"}, {"password", kBobPassword}}).status, 429);
}

// Attempts are counted before the password is checked, so guesses sent at once cannot all pass.
TEST_F(AccountLoopback, ConcurrentWrongPasswordsAreCheckedNoMoreThanTheLimit) {
    // A slow hash keeps the guesses in flight together.
    ASSERT_EQ(createAccount(*server_.accounts(), "slow@example.org", "", "slow-password", 100000), "");
    // One request first, so the server's HTTP library has set itself up before the burst.
    ASSERT_EQ(post("/auth/login", {{"email", "slow@example.org"}, {"password", "slow-password"}}).status, 200);
    // The futures must be kept. One returned by std::async waits for its task in its destructor,
    // so dropping them would send the guesses one after another and the test would no longer have
    // a burst.
    std::vector<std::future<int>> guesses;
    for (int i = 0; i < 12; ++i) {
        // Raw requests: the HTTP library's client is not safe to make on many threads at once.
        guesses.push_back(std::async(std::launch::async, [this, i] {
            return postFrom("127.0.0.1", "/auth/login", {{"email", "slow@example.org"}, {"password", "guess-" + std::to_string(i)}})
                .status;
        }));
    }
    // Each comparison adds 0 or 1. A lost request or any other status lands in neither count, so
    // the two totals would then fall short of 12 and the test would fail.
    int checked = 0, refused = 0;
    for (auto& guess : guesses) {
        const int status = guess.get();
        checked += status == 401;
        refused += status == 429;
    }
    // Of 12 guesses, 5 get a password check and 12 - 5 = 7 are turned away. If a failure were
    // counted only after the slow hash, more than five could start before the first was recorded.
    // The successful sign-in before the burst must leave no count behind, or fewer than five would
    // be checked.
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(refused, 7);
}

TEST_F(AccountLoopback, FailuresBlockTheAccountOnlyFromWhereTheyCame) {
    // Five failures from one address lock that address out of the account, not the owner elsewhere.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(postFrom("127.0.0.2", "/auth/login", {{"email", "ann@example.org"}, {"password", "guess"}}).status, 401);
    }
    EXPECT_EQ(postFrom("127.0.0.2", "/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}}).status, 429);
    EXPECT_EQ(post("/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}}).status, 200);

    // Failures from many addresses (50 in all) block the account for addresses that never signed in
    // to it; an address that did still gets through.
    for (int host = 3; host < 13; ++host) {
        // Hosts 3 to 12 send five guesses each, 10 x 5 = 50. No address goes beyond the five it
        // may fail on this account, so the block that follows comes from the account's total.
        for (int i = 0; i < 5; ++i) {
            postFrom("127.0.0." + std::to_string(host), "/auth/login", {{"email", "ann@example.org"}, {"password", "guess"}});
        }
    }
    EXPECT_EQ(postFrom("127.0.0.20", "/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}}).status, 429);
    EXPECT_EQ(post("/auth/login", {{"email", "ann@example.org"}, {"password", kAnnPassword}}).status, 200);
    // The same address gets into Bob's account, so the block belongs to Ann's account and not to
    // the address.
    EXPECT_EQ(postFrom("127.0.0.20", "/auth/login", {{"email", "bob@example.org"}, {"password", kBobPassword}}).status, 200);
}

TEST_F(AccountLoopback, TicketsAreSingleUseBoundToOnePcAndExpire) {
    const std::string ann = signIn("ann@example.org", kAnnPassword);
    const std::string bob = signIn("bob@example.org", kBobPassword);
    const Device den = registerPc(ann, "Den"), laptop = registerPc(ann, "Laptop"), bobs = registerPc(bob, "Bob's");

    const Answer grant = viewerConnect(ann, den.id);
    ASSERT_EQ(grant.status, 200) << grant.text;
    const Answer hostView = post("/devices/" + den.id + "/connect", json::object(), credential(den.credential));
    // Viewer and host are told the same channel and password because they have to meet on one
    // channel.
    for (const char* member : {"channel", "password", "name"}) EXPECT_EQ(grant.body[member], hostView.body[member]);
    EXPECT_NE(grant.body["apiKey"], hostView.body["apiKey"]);  // the PC alone gets the host key
    const std::string ticket = grant.body["ticket"];
    EXPECT_EQ(ticket.size(), 64u);

    // Presented to another PC of the same account, it is refused (and stays usable where it belongs).
    EXPECT_EQ(verify(laptop, ticket).body, json({{"ok", false}}));
    const Answer admitted = verify(den, ticket);
    EXPECT_EQ(admitted.status, 200);
    // The host learns who is connecting by display name, not by e-mail.
    EXPECT_EQ(admitted.body, json({{"ok", true}, {"user", "Ann"}}));
    EXPECT_EQ(verify(den, ticket).body["ok"], false);  // used

    const std::string late = viewerConnect(ann, den.id).body["ticket"];
    // Exactly 120 seconds after issue the ticket is already refused.
    advance(120s);
    EXPECT_EQ(verify(den, late).body["ok"], false);

    // Another account's PC is not there at all; its tickets open only its own PC.
    EXPECT_EQ(viewerConnect(bob, den.id).status, 404);
    const std::string bobsTicket = viewerConnect(bob, bobs.id).body["ticket"];
    EXPECT_EQ(verify(den, bobsTicket).body["ok"], false);
    EXPECT_EQ(verify(bobs, bobsTicket).body, json({{"ok", true}, {"user", "bob"}}));
    EXPECT_EQ(verify(den, "").body["ok"], false);
    EXPECT_EQ(viewerConnect("not-a-token", den.id).status, 401);

    // A ticket asked for one viewer agent admits that agent only, and is used up by any other try.
    const std::string bound = viewerConnect(ann, den.id, "viewer-a").body["ticket"];
    // The order of these two lines matters. The try with the wrong agent spends the ticket, so the
    // right agent is refused as well; with the lines swapped the right agent would be admitted. A
    // wrong PC, tested above, does not spend it.
    EXPECT_EQ(verify(den, bound, "viewer-b").body["ok"], false);
    EXPECT_EQ(verify(den, bound, "viewer-a").body["ok"], false);
    const std::string bound2 = viewerConnect(ann, den.id, "viewer-a").body["ticket"];
    EXPECT_EQ(verify(den, bound2).body["ok"], false);  // a host that names no agent cannot use it
    const std::string bound3 = viewerConnect(ann, den.id, "viewer-a").body["ticket"];
    EXPECT_EQ(verify(den, bound3, "viewer-a").body, json({{"ok", true}, {"user", "Ann"}}));
}

TEST_F(AccountLoopback, TheViewerListsItsPcsWithTheirHeartbeatAndRemovesThem) {
    const std::string ann = signIn("ann@example.org", kAnnPassword);
    // Den is registered first, but the list is sorted by name, so Attic is entry 0 and Den entry 1
    // in the checks below. Bob's PC is there to show that Ann's list leaves it out.
    const Device den = registerPc(ann, "Den"), attic = registerPc(ann, "Attic");
    registerPc(signIn("bob@example.org", kBobPassword), "Bob's");
    ASSERT_EQ(post("/devices/" + den.id + "/heartbeat", json::object(), credential(den.credential)).status, 200);
    // Read before the clock moves, so it equals the time the server noted for the heartbeat.
    const int64_t beat = now_;
    advance(30s);

    Answer list = post("/viewer/devices", json::object(), bearer(ann));
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.body["user"]["email"], "ann@example.org");
    ASSERT_EQ(list.body["devices"].size(), 2u);
    EXPECT_EQ(list.body["devices"][0]["name"], "Attic");
    // A PC that has not yet sent a heartbeat shows null here, although its stored record holds 0,
    // so a viewer cannot mistake it for a very old time.
    EXPECT_EQ(list.body["devices"][0]["lastHeartbeatMs"], nullptr);
    EXPECT_EQ(list.body["devices"][0]["online"], false);
    EXPECT_EQ(list.body["devices"][1]["id"], den.id);
    EXPECT_EQ(list.body["devices"][1]["lastHeartbeatMs"], beat);
    EXPECT_EQ(list.body["devices"][1]["online"], true);
    EXPECT_EQ(list.body["devices"][1]["platform"], "linux");
    // Opening a PC carries the same presence, so that the viewer can say at once that it is off.
    const auto connectTo = [&](const Device& pc) { return post("/viewer/devices/" + pc.id + "/connect", json::object(), bearer(ann)); };
    Answer open = connectTo(den);
    ASSERT_EQ(open.status, 200) << open.text;
    EXPECT_EQ(open.body["online"], true);
    EXPECT_EQ(open.body["lastHeartbeatMs"], beat);
    EXPECT_EQ(connectTo(attic).body["online"], false);
    EXPECT_EQ(connectTo(attic).body["lastHeartbeatMs"], nullptr);
    // Den's heartbeat was 30 s old when it counted as online; now it is 30 + 61 = 91 s old and
    // counts as offline. The time of the last heartbeat is still reported.
    advance(61s);
    EXPECT_EQ(post("/viewer/devices", json::object(), bearer(ann)).body["devices"][1]["online"], false);
    open = connectTo(den);
    EXPECT_EQ(open.body["online"], false);
    EXPECT_EQ(open.body["lastHeartbeatMs"], beat);

    // Removing: only by its owner; afterwards the PC's calls answer 401.
    const std::string bob = signIn("bob@example.org", kBobPassword);
    EXPECT_EQ(post("/viewer/devices/" + den.id + "/remove", json::object(), bearer(bob)).status, 404);
    // Ticket, channel password and viewer key are all collected while the PC still exists. They
    // are valid at that moment, so the refusals after the removal can come from nothing else.
    const Answer grant = viewerConnect(ann, den.id);
    const std::string ticket = grant.body["ticket"];
    // A viewer on the PC's channel when it is removed loses its session, and the channel's
    // password and key open nothing afterwards.
    const std::string messaging = server_.baseUrl() + ChannelService::kPathPrefix;
    zolta::messaging::MessagingChannelApi viewer(messaging, grant.body["apiKey"]);
    const auto joined = viewer.connect(grant.body["channel"], grant.body["password"], "viewer-1", "", "", false,
                                       "private", "CACHE");
    // Must stop here on failure, since the send below needs joined.sessionId. Without a session
    // that really was open, a failed send would prove nothing.
    ASSERT_TRUE(joined.success);
    EXPECT_EQ(post("/viewer/devices/" + den.id + "/remove", json::object(), bearer(ann)).status, 200);
    EXPECT_FALSE(viewer.send(zolta::messaging::MessageType::CHAT_TEXT, "still here?", "", joined.sessionId, false));
    // A new client, so this covers a fresh join with the old name, password and key, while the
    // send above covered a session that was already open.
    zolta::messaging::MessagingChannelApi later(messaging, grant.body["apiKey"]);
    EXPECT_FALSE(later.connect(grant.body["channel"], grant.body["password"], "viewer-1", "", "", false, "private",
                               "CACHE")
                     .success);
    EXPECT_EQ(post("/devices/" + den.id + "/connect", json::object(), credential(den.credential)).status, 401);
    // The removed PC's credential is no longer known, so the answer is 401 and not ok false, even
    // though the ticket had not been used.
    EXPECT_EQ(verify(den, ticket).status, 401);
    EXPECT_EQ(post("/viewer/devices", json::object(), bearer(ann)).body["devices"].size(), 1u);
    EXPECT_EQ(post("/devices/" + attic.id + "/connect", json::object(), credential(attic.credential)).status, 200);
}

// Plays both sides of a browser sign-in. start() and poll() are the app; page() and answerPage()
// are the user's browser. The ticket names the sign-in and travels in the page's URL, while the
// poll secret stays with the app and is needed to collect the result.
class BrowserSignIn : public AccountLoopback {
protected:
    struct Started {
        std::string ticket, pollSecret, url, userCode;
    };
    Started start() {
        const Answer a = post("/auth/google/app-start", {{"app", "kavri-host"}});
        EXPECT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["intervalSeconds"], 2);
        return Started{a.body["ticket"], a.body["pollSecret"], a.body["url"], a.body["userCode"]};
    }
    Answer poll(const Started& s) { return post("/auth/google/app-poll", {{"ticket", s.ticket}, {"pollSecret", s.pollSecret}}); }
    httplib::Result page(const Started& s) {
        httplib::Client http(server_.baseUrl());
        // url is absolute, but the client already holds the server's base URL and wants just a
        // path, so that prefix is cut off.
        return http.Get(s.url.substr(server_.baseUrl().size()).c_str());
    }
    httplib::Result answerPage(const Started& s, const std::string& decision, const std::string& email,
                               const std::string& password) {
        httplib::Client http(server_.baseUrl());
        // httplib sends Params as an HTML form, not as JSON, just as a browser would submit the
        // page.
        const httplib::Params form{{"ticket", s.ticket}, {"decision", decision}, {"email", email}, {"password", password}};
        return http.Post((std::string(AccountService::kPathPrefix) + "/auth/browser").c_str(), form);
    }
};

TEST_F(BrowserSignIn, ThePageShowsTheCodeAndConfirmingAfterThePasswordCompletesThePoll) {
    const Started s = start();
    EXPECT_TRUE(s.url.starts_with(server_.baseUrl() + AccountService::kPathPrefix + "/auth/browser?ticket="));
    EXPECT_EQ(s.userCode.size(), 9u);
    const auto shown = page(s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_NE(shown->body.find(s.userCode), std::string::npos);
    // The page's URL contains the ticket. This header keeps the browser from passing that URL on
    // to other sites as the referrer.
    EXPECT_EQ(shown->get_header_value("Referrer-Policy"), "no-referrer");
    // Opening the page decides nothing; the app keeps getting pending until the user answers.
    EXPECT_EQ(poll(s).body, json({{"status", "pending"}}));

    const auto wrong = answerPage(s, "confirm", "ann@example.org", "nope<script>");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_NE(wrong->body.find("Wrong e-mail or password."), std::string::npos);
    // What the user typed comes back only as text.
    const auto injected = answerPage(s, "confirm", "x\"><b>@example.org", "whatever");
    ASSERT_TRUE(injected);
    // Left as typed, the quote and bracket would close the input's attribute and start a new tag.
    // The next check wants the same text in escaped form.
    EXPECT_EQ(injected->body.find("\"><b>"), std::string::npos);
    EXPECT_NE(injected->body.find("x&quot;&gt;&lt;b&gt;@example.org"), std::string::npos);
    // Two failed answers have not ended the sign-in, so the user can correct a typing mistake on
    // the same page.
    EXPECT_EQ(poll(s).body["status"], "pending");

    const auto confirmed = answerPage(s, "confirm", "ann@example.org", kAnnPassword);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 200) << confirmed->body;
    const Answer done = poll(s);
    ASSERT_EQ(done.body["status"], "complete") << done.text;
    EXPECT_EQ(done.body["user"]["displayName"], "Ann");
    // The token handed over by the poll is a full session: it can register a PC like one from
    // /auth/login.
    EXPECT_FALSE(registerPc(done.body["token"], "From the browser").id.empty());
    // Answered once; the page is used up.
    EXPECT_EQ(poll(s).status, 404);
    EXPECT_EQ(page(s)->status, 404);
}

TEST_F(BrowserSignIn, DenyingExpiryAndAWrongPollSecretEndIt) {
    const Started denied = start();
    // Denying needs no e-mail or password.
    const auto refused = answerPage(denied, "deny", "", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(poll(denied).body, json({{"status", "denied"}}));
    EXPECT_EQ(answerPage(denied, "confirm", "ann@example.org", kAnnPassword)->status, 404);

    const Started s = start();
    // The ticket can be seen in the page's URL, so presenting it as the poll secret must not be
    // enough to collect a session.
    EXPECT_EQ(post("/auth/google/app-poll", {{"ticket", s.ticket}, {"pollSecret", s.ticket}}).status, 404);
    advance(600s);
    EXPECT_EQ(page(s)->status, 404);
    EXPECT_EQ(answerPage(s, "confirm", "ann@example.org", kAnnPassword)->status, 404);
    // With the right secret the app is told 410, that the sign-in has ended, while the page
    // answers 404. A wrong secret also gets 404.
    EXPECT_EQ(poll(s).status, 410);
}

TEST_F(BrowserSignIn, WaitingSignInsAreCappedPerAddressAndUnopenedOnesEndSoon) {
    std::vector<Started> started;
    // Ten waiting sign-ins fill the allowance of one address, so the eleventh gets 429, while
    // another address can still start one.
    for (int i = 0; i < 10; ++i) started.push_back(start());
    const Answer capped = post("/auth/google/app-start", {{"app", "kavri-host"}});
    EXPECT_EQ(capped.status, 429);
    EXPECT_TRUE(capped.body["error"].is_string());
    EXPECT_EQ(postFrom("127.0.0.2", "/auth/google/app-start", {{"app", "kavri-host"}}).status, 200);

    // The page of the first was opened: it keeps its ten minutes; the others end after two.
    ASSERT_EQ(page(started[0])->status, 200);
    // One second past the two minutes an unopened sign-in may wait. started[0] was opened in time
    // and stays pending; the other nine have ended, which makes room for the start() below.
    advance(121s);
    EXPECT_EQ(poll(started[0]).body["status"], "pending");
    EXPECT_EQ(poll(started[1]).status, 410);
    EXPECT_EQ(start().ticket.size(), 32u);  // the ended ones no longer count
}

TEST(AccountRestart, PcsAndTheirChannelsSurviveARestart) {
    kavri_host::testing::TempDir dir;
    // dir is declared before both servers, so the directory outlives them. The block around the
    // first server closes it before the second opens the same file.
    const std::string path = dir / "accounts.db";
    AccountServer::Device pc;
    {
        AccountServer first(path);
        pc = first.registerPc(first.signIn("ann@example.org", kAnnPassword), "Den");
    }
    AccountServer second(path);
    const Answer channel = second.post("/devices/" + pc.id + "/connect", json::object(), AccountServer::credential(pc.credential));
    ASSERT_EQ(channel.status, 200) << channel.text;
    // The fresh channel hub already knows the PC's channel needs its key.
    zolta::messaging::MessagingChannelApi withoutKey(second.server_.baseUrl() + ChannelService::kPathPrefix, "");
    // Name and password are right and just the key is missing, so the refusal shows that the key
    // rule was restored from the database.
    EXPECT_FALSE(withoutKey.connect(channel.body["channel"], channel.body["password"], "intruder", "", "", false,
                                    "private", "CACHE")
                     .success);
}

// Servers on a database of their own in the test binary's private PostgreSQL.
class AccountInstances : public ::testing::Test {
protected:
    // A machine without PostgreSQL skips these tests, but one that is installed and does not start
    // fails them. In both cases gtest does not run the test body.
    void SetUp() override {
        if (!postgres.available()) GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
        ASSERT_TRUE(postgres.ok()) << postgres.log();
        url = postgres.freshDatabase();
        ASSERT_FALSE(url.empty()) << postgres.log();
    }
    kavri_host::testing::PostgresServer& postgres = kavri_host::testing::sharedPostgresServer();
    std::string url;
};

// Two servers on one PostgreSQL are one account service: whatever one hands out or counts, the other
// honours.
TEST_F(AccountInstances, TwoServersOnOnePostgresShareTicketsSignInLimitsAndBrowserSignIns) {
    // a creates the accounts and b, built after it, finds them. Each server has its own clock, but
    // both start at the same value and neither is advanced, so they agree on the time.
    AccountServer a("", url), b("", url);

    const std::string ann = a.signIn("ann@example.org", kAnnPassword);
    const AccountServer::Device pc = a.registerPc(ann, "Den");
    const Answer grant = b.viewerConnect(ann, pc.id, "viewer-1");
    ASSERT_EQ(grant.status, 200) << grant.text;
    const std::string ticket = grant.body["ticket"];
    EXPECT_EQ(a.verify(pc, ticket, "viewer-1").body, json({{"ok", true}, {"user", "Ann"}}));
    EXPECT_EQ(b.verify(pc, ticket, "viewer-1").body, json({{"ok", false}}));  // used up on the other server

    // Failures counted on either server add up: the fifth closes the pair on both.
    for (int i = 0; i < 5; ++i) {
        // b takes guesses 0, 2 and 4 and a takes 1 and 3. Three and two are both below five, so
        // the 429 on both servers needs a count they share.
        AccountServer& server = i % 2 ? a : b;
        EXPECT_EQ(server.post("/auth/login", {{"email", "bob@example.org"}, {"password", "wrong"}}).status, 401);
    }
    EXPECT_EQ(a.post("/auth/login", {{"email", "bob@example.org"}, {"password", kBobPassword}}).status, 429);
    EXPECT_EQ(b.post("/auth/login", {{"email", "bob@example.org"}, {"password", kBobPassword}}).status, 429);

    // Started on one server, answered on the other's page, polled on the first.
    const Answer started = a.post("/auth/google/app-start", {{"app", "kavri-host"}});
    ASSERT_EQ(started.status, 200) << started.text;
    httplib::Client page(b.server_.baseUrl());
    const httplib::Params form{{"ticket", started.body["ticket"]},
                               {"decision", "confirm"},
                               {"email", "ann@example.org"},
                               {"password", kAnnPassword}};
    // The form goes to b although a started the sign-in, so b has to find the ticket in the
    // database.
    const auto confirmed = page.Post((std::string(AccountService::kPathPrefix) + "/auth/browser").c_str(), form);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 200) << confirmed->body;
    const json poll{{"ticket", started.body["ticket"]}, {"pollSecret", started.body["pollSecret"]}};
    EXPECT_EQ(a.post("/auth/google/app-poll", poll).body["status"], "complete");
    EXPECT_EQ(b.post("/auth/google/app-poll", poll).status, 404);  // answered once
}

// A store that fails is never taken for a missing PC or session: a host told 401 shows its PC as removed.
TEST_F(AccountInstances, AFailingStoreAnswers503NeverUnknown) {
    AccountServer server("", url);
    const std::string ann = server.signIn("ann@example.org", kAnnPassword);
    const AccountServer::Device pc = server.registerPc(ann, "Den");

    // Renaming the table makes queries on it fail while the database stays reachable, which is a
    // store error and not an empty result.
    ASSERT_TRUE(postgres.execute("ALTER TABLE devices RENAME TO devices_away", url));
    const Answer heartbeat =
        server.post("/devices/" + pc.id + "/heartbeat", json::object(), AccountServer::credential(pc.credential));
    EXPECT_EQ(heartbeat.status, 503) << heartbeat.text;
    ASSERT_TRUE(postgres.execute("ALTER TABLE sessions RENAME TO sessions_away", url));
    // If the failed session lookup were taken for no session, this would be 401 and the viewer
    // would have to sign in again for nothing.
    EXPECT_EQ(server.post("/viewer/devices", json::object(), AccountServer::bearer(ann)).status, 503);

    ASSERT_TRUE(postgres.execute("ALTER TABLE devices_away RENAME TO devices", url));
    ASSERT_TRUE(postgres.execute("ALTER TABLE sessions_away RENAME TO sessions", url));
    // The same server and the same credential work again once the tables are back, without a
    // restart.
    EXPECT_EQ(server.post("/devices/" + pc.id + "/heartbeat", json::object(), AccountServer::credential(pc.credential))
                  .status,
              200);
}

}  // namespace
}  // namespace kavri_platform
