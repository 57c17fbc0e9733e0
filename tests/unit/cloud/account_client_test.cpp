/*
 * Runs AccountClient against a local HTTP stub that gives a scripted answer for each path and
 * records what it receives. One test reads the recorded requests to check paths, headers and
 * bodies; others script good, refused or odd answers and check the outcome the caller sees. The
 * rules that emerge are that a failure always carries a text fit for the user, and that a viewer
 * is admitted only on a clear yes.
 */
#include "cloud/account_client.h"

#include "scripted_http_stub.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;

// The order of the members matters: they are initialised as declared, and the client needs the
// address of a stub that already exists.
class AccountClientTest : public ::testing::Test {
protected:
    testing::ScriptedHttpStub stub;
    AccountClient client{stub.url("/api")};
    DeviceIdentity device{"dev-1", "secret-credential"};
};

TEST_F(AccountClientTest, CallsSendTheirPathsHeadersAndBodies) {
    // Only registration gets a scripted answer, because only its result is read. For the other
    // calls just the request counts, so their results are ignored.
    stub.answer("/api/devices", 200, R"({"id":"d7","credential":"c7"})");
    const auto registration = client.registerDevice("tok", "desk");
    EXPECT_TRUE(registration.ok);
    EXPECT_EQ(registration.device.id, "d7");
    client.fetchChannel(device);
    client.sendHeartbeat(device);
    std::string user;
    client.verifyTicket(device, "viewer-1", "t-1", user);
    client.startGoogleSignIn();
    client.pollGoogleSignIn("tk", "ps");
    client.passwordSignIn("ana@example.test", "pw");

    const auto requests = stub.requests();
    // One request per call, so the indexes below follow the order of the calls: 0 is the
    // registration, 3 the ticket check, 6 the password sign-in.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].path, "/api/devices");
    // Registration proves the user with a session token, since the device has no credential yet;
    // the later device calls send the credential in a header of its own.
    EXPECT_EQ(requests[0].headers.at("Authorization"), "Bearer tok");
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the
    // commas inside the braces.
    EXPECT_EQ(requests[0].json(), (json{{"name", "desk"}, {"platform", "linux"}}));
    EXPECT_EQ(requests[1].path, "/api/devices/dev-1/connect");
    EXPECT_EQ(requests[1].headers.at("X-Device-Credential"), "secret-credential");
    // A call without parameters still sends an empty JSON object, which fits the Content-Type
    // checked for every request below.
    EXPECT_EQ(requests[1].json(), json::object());
    EXPECT_EQ(requests[2].path, "/api/devices/dev-1/heartbeat");
    EXPECT_EQ(requests[3].path, "/api/devices/dev-1/verify");
    EXPECT_EQ(requests[3].json(), (json{{"agent", "viewer-1"}, {"ticket", "t-1"}}));
    EXPECT_EQ(requests[4].path, "/api/auth/google/app-start");
    EXPECT_EQ(requests[4].json(), (json{{"app", "kavri-host"}}));
    EXPECT_EQ(requests[5].json(), (json{{"pollSecret", "ps"}, {"ticket", "tk"}}));
    EXPECT_EQ(requests[6].path, "/api/auth/login");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
    }
}

// The calls return different result types; each is reduced to its AccountOutcome part so that one
// table can hold them all.
TEST_F(AccountClientTest, FailuresReadAsTheUserTexts) {
    struct Case {
        const char* name;
        std::function<AccountOutcome()> call;
        std::string path;
        int status;
        std::string body;
        int32_t expectedStatus;
        std::string error;
    };
    // A refused call shows the service's error member if it is a string; otherwise, as with "oops"
    // or the number 7, it shows a general text with the status. A 200 that lacks a needed part is
    // a failure as well and keeps its status of 200.
    const Case cases[] = {
        {"error member", [&] { return static_cast<AccountOutcome>(client.fetchChannel(device)); }, "/api/devices/dev-1/connect",
         403, R"({"error":"Not your PC."})", 403, "Not your PC."},
        {"plain error", [&] { return static_cast<AccountOutcome>(client.fetchChannel(device)); }, "/api/devices/dev-1/connect",
         500, "oops", 500, "Kavri said no (500)."},
        {"no channel", [&] { return static_cast<AccountOutcome>(client.fetchChannel(device)); }, "/api/devices/dev-1/connect",
         200, R"({"channel":"c","password":"p"})", 200, "Kavri sent no channel."},
        {"no session", [&] { return static_cast<AccountOutcome>(client.passwordSignIn("a", "b")); }, "/api/auth/login",
         200, R"({"user":{"displayName":"Ana"}})", 200, "Kavri did not return a session."},
        {"no credential", [&] { return static_cast<AccountOutcome>(client.registerDevice("t", "n")); }, "/api/devices",
         200, R"({"id":"d"})", 200, "Kavri did not register this PC."},
        {"error not a string", [&] { return static_cast<AccountOutcome>(client.passwordSignIn("a", "b")); }, "/api/auth/login",
         401, R"({"error":7})", 401, "Kavri said no (401)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.answer(c.path, c.status, c.body);
        const AccountOutcome outcome = c.call();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.status, c.expectedStatus);
        EXPECT_EQ(outcome.error, c.error);
    }

    // Nothing is expected to listen on port 1, so the connection fails. Status 0 then means that
    // no HTTP answer came at all.
    AccountClient unreachable("http://127.0.0.1:1/api");
    const auto outcome = unreachable.sendHeartbeat(device);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error, "Could not reach Kavri. Check the internet connection.");
}

TEST_F(AccountClientTest, IntervalAndTicketAnswersAreReadLeniently) {
    // Values below 1 are raised to 1, so polling can't run without a pause. A missing or
    // non-numeric interval becomes 2, and a fraction is cut: 3.9 gives 3.
    for (const auto& [body, interval] : std::vector<std::pair<std::string, int>>{
             {R"({"intervalSeconds":0})", 1}, {R"({"intervalSeconds":-5})", 1}, {R"({})", 2},
             {R"({"intervalSeconds":"3"})", 2}, {R"({"intervalSeconds":3.9})", 3}}) {
        stub.answer("/api/auth/google/app-start", 200, body);
        EXPECT_EQ(client.startGoogleSignIn().intervalSeconds, interval) << body;
    }
    std::string user;
    // Only the JSON boolean true admits a viewer. The string "true", a missing member and an array
    // that contains true all refuse, without an exception.
    for (const auto& [body, admitted] : std::vector<std::pair<std::string, bool>>{
             {R"({"ok":true,"user":"ana"})", true}, {R"({"user":"ana"})", false}, {R"({"ok":"true"})", false},
             {R"([true])", false}, {R"({"ok":false})", false}}) {
        stub.answer("/api/devices/dev-1/verify", 200, body);
        EXPECT_EQ(client.verifyTicket(device, "v", "t", user), admitted) << body;
    }
    // The status counts before the body: an ok inside a failed answer admits nobody.
    stub.answer("/api/devices/dev-1/verify", 500, R"({"ok":true})");
    EXPECT_FALSE(client.verifyTicket(device, "v", "t", user));
}

// The service's own words on a refused check reach the log, one line however they are written.
TEST_F(AccountClientTest, RefusedTicketCheckLogsTheServicesError) {
    testing::LogCapture log;
    // In this raw string \n is a JSON escape, so the parsed message holds a real line break. The
    // log must show it as a backslash and an n, or the service's text could start a log line of
    // its own.
    stub.answer("/api/devices/dev-1/verify", 429, R"({"error":"Too many checks.\nTry later."})");
    std::string user;
    EXPECT_FALSE(client.verifyTicket(device, "v", "t", user));
    EXPECT_TRUE(log.hasLineEndingWith("account: ticket check failed: Too many checks.\\nTry later.")) << log.text();
}

TEST_F(AccountClientTest, DeviceIdCannotLeaveItsPath) {
    client.sendHeartbeat(DeviceIdentity{"../../auth/login?x=1", "c"});
    // Slashes, the question mark and the equals sign are percent-encoded, so the whole id stays
    // one path segment; sent as it is, it would lead to the login path with a query.
    EXPECT_EQ(stub.requests().back().target, "/api/devices/..%2F..%2Fauth%2Flogin%3Fx%3D1/heartbeat");
}

}  // namespace
}  // namespace kavri_host
