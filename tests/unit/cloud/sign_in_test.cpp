/*
 * Runs browser sign-in, password sign-in and the device hooks against a scripted account service.
 * A test fills in the canned replies, calls the function under test, then checks what it returned
 * and what the service recorded. In the browser tests time is a plain fixture member that the fake
 * sleep moves forward, so polling up to the time limit takes no real waiting. Service, clock and
 * cancel flag live as long as the fixture, so a second sign-in in the same test sees what the
 * first left behind.
 */
#include "cloud/sign_in.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <deque>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;

// An account service that answers from scripts and records what was asked.
class ScriptedAccountService : public AccountService {
public:
    SignInStart start;
    std::deque<SignInSession> polls;
    // Answers once the scripted polls have run out, however often it is asked, so a single value
    // can stand for a page that stays pending.
    SignInSession pollsAfterScript;
    SignInSession login;
    DeviceRegistration registration;
    ChannelGrant grant;
    int pollCount = 0;
    std::vector<std::string> registeredNames;
    // Runs inside a poll after pollCount has gone up and before the answer is picked, so a test
    // can act at an exact poll number. Left empty, it is skipped.
    std::function<void()> duringPoll;

    SignInStart startGoogleSignIn() override { return start; }
    SignInSession pollGoogleSignIn(const std::string&, const std::string&) override {
        ++pollCount;
        if (duringPoll) duringPoll();
        if (polls.empty()) return pollsAfterScript;
        SignInSession next = polls.front();
        polls.pop_front();
        return next;
    }
    SignInSession passwordSignIn(const std::string&, const std::string&) override { return login; }
    DeviceRegistration registerDevice(const std::string& token, const std::string& name) override {
        // Token and name go into one string, so a single comparison shows both which token was
        // used and which name was registered.
        registeredNames.push_back(token + "/" + name);
        return registration;
    }
    ChannelGrant fetchChannel(const DeviceIdentity&) override { return grant; }
    AccountOutcome heartbeat;
    AccountOutcome sendHeartbeat(const DeviceIdentity&) override { return heartbeat; }
    bool verifyTicket(const DeviceIdentity&, const std::string& agent, const std::string& ticket,
                      std::string& user) override {
        // Set before the check, so user is filled on a refusal too and only the return value tells
        // whether the ticket held.
        user = "ana";
        return ticket == "good" && agent == "viewer-1";
    }
};

SignInSession session(bool ok, int32_t status, std::string state, std::string token = {}, std::string name = {}) {
    SignInSession s;
    s.ok = ok;
    s.status = status;
    s.state = std::move(state);
    s.token = std::move(token);
    s.displayName = std::move(name);
    return s;
}

class BrowserSignInTest : public ::testing::Test {
protected:
    BrowserSignInTest() {
        service.start.ok = true;
        service.start.intervalSeconds = 2;
        service.registration.ok = true;
        service.registration.device = {"dev-9", "cred-9"};
        clock.now = [this] { return now; };
        clock.sleep = [this](std::chrono::seconds step) {
            // Moving now forward is what lets a time limit run out here; a sleep that left it
            // alone could keep a pending page polling without end.
            now += step;
            slept.push_back(step);
        };
    }
    LinkResult signIn(const std::string& deviceName = "desk") {
        return signInWithBrowser(service, deviceName, cancel, [this](const SignInStart&) { ++shown; }, clock);
    }

    ScriptedAccountService service;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    SignInClock clock;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::seconds> slept;
    int shown = 0;
};

TEST_F(BrowserSignInTest, ConfirmedInTheBrowserRegistersThisPc) {
    // The middle reply stands for a poll that reached nobody. It must not end the attempt, or the
    // third poll could not deliver the token.
    service.polls = {session(true, 200, "pending"), session(false, 0, ""), session(true, 200, "complete", "tok", "Ana")};
    const LinkResult result = signIn();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.accountName, "Ana");
    EXPECT_EQ(result.deviceId, "dev-9");
    EXPECT_EQ(result.credential, "cred-9");
    // Compares shared pointers: the result has to carry the caller's own flag, not a new one with
    // the same value.
    EXPECT_EQ(result.cancelled, cancel);
    EXPECT_EQ(service.registeredNames, std::vector<std::string>{"tok/desk"});
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(service.pollCount, 3) << "an unreachable poll is retried";
}

TEST_F(BrowserSignInTest, EndsWithTheRightTextForEachWayItFails) {
    struct Case {
        const char* name;
        std::deque<SignInSession> polls;
        SignInSession after;
        std::string error;
        int polls_made;
    };
    // A refusal, an HTTP error or an unknown state ends the attempt at the first poll. Pending
    // alone goes on: 300 polls at the service's 2 second interval come to about 600 seconds on the
    // fake clock.
    const Case cases[] = {
        {"denied", {session(true, 200, "denied")}, {}, "Sign-in was cancelled in the browser.", 1},
        {"http error", {session(false, 410, "")}, {}, "The sign-in page expired. Try again.", 1},
        {"odd state", {session(true, 200, "weird")}, {}, "The sign-in page expired. Try again.", 1},
        {"pending forever", {}, session(true, 200, "pending"), "The sign-in page expired. Try again.", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.polls = c.polls;
        service.pollsAfterScript = c.after;
        service.pollCount = 0;
        const LinkResult result = signIn();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(service.pollCount, c.polls_made);
    }
    // Sleeps pile up over the cases; the last one belongs to the pending case and must equal the
    // interval the service gave.
    EXPECT_EQ(slept.back(), 2s);
}

TEST_F(BrowserSignInTest, CancelledAttemptEndsQuietly) {
    service.pollsAfterScript = session(true, 200, "pending");
    service.duringPoll = [this] {
        // The flag goes up during the third poll while the reply is still pending, so the attempt
        // has to notice it before a fourth. The empty error sets a cancelled attempt apart from
        // the failures above, which carry a text.
        if (service.pollCount == 3) *cancel = true;
    };
    const LinkResult result = signIn();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(service.pollCount, 3);
}

TEST(PasswordSignIn, FailsWithTheLoginErrorOrTakesTheComputerName) {
    ScriptedAccountService service;
    service.login.error = "Wrong e-mail or password.";
    EXPECT_EQ(signInWithPassword(service, "a", "b", "desk").error, "Wrong e-mail or password.");
    // A failed login has to stop before registration, since there is no token to register with.
    EXPECT_TRUE(service.registeredNames.empty());

    service.login = session(true, 200, "", "tok", "");
    service.registration.ok = true;
    service.registration.device = {"d", "c"};
    // With an empty device name the function picks one itself. The test cannot know it beforehand,
    // so it checks that there is one and that the same name was registered.
    const LinkResult result = signInWithPassword(service, "a", "b", "");
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.deviceName.empty());
    EXPECT_EQ(service.registeredNames, std::vector<std::string>{"tok/" + result.deviceName});
}

TEST(DeviceHooks, PrepareFillsTheChannelAndTellsARemovedPc) {
    auto service = std::make_shared<ScriptedAccountService>();
    auto pcName = std::make_shared<PcNameSlot>();
    const DeviceHooks hooks = makeDeviceHooks(service, {"d", "c"}, pcName);
    // The grant is filled in after the hooks were made: they share the service and ask it at each
    // prepare, so later changes count.
    service->grant.ok = true;
    service->grant.status = 200;
    service->grant.channel = "ch";
    service->grant.password = "pw";
    service->grant.apiKey = "key";
    service->grant.name = "Study PC";
    std::string channel, password, apiKey, error;
    ASSERT_TRUE(hooks.prepare(channel, password, apiKey, error));
    EXPECT_EQ(channel + "|" + password + "|" + apiKey, "ch|pw|key");
    EXPECT_EQ(pcName->take(), "Study PC");
    // The name is handed over once; a second take finds the slot empty.
    EXPECT_EQ(pcName->take(), "");

    service->grant.ok = false;
    // A 401 gives the fixed text for a removed PC, while the 500 below passes on the service's own
    // error.
    service->grant.status = 401;
    EXPECT_FALSE(hooks.prepare(channel, password, apiKey, error));
    EXPECT_EQ(error, kRemovedPcText);
    service->grant.status = 500;
    service->grant.error = "Kavri said no (500).";
    EXPECT_FALSE(hooks.prepare(channel, password, apiKey, error));
    EXPECT_EQ(error, "Kavri said no (500).");

    std::string user;
    EXPECT_TRUE(hooks.verifyTicket("viewer-1", "good", user));
    EXPECT_EQ(user, "ana");
    EXPECT_FALSE(hooks.verifyTicket("viewer-1", "bad", user));
    EXPECT_FALSE(hooks.verifyTicket("viewer-2", "good", user));
}

TEST(DeviceHooks, HeartbeatFailuresAreLoggedWhenTheyStartOrChange) {
    testing::LogCapture log;
    auto service = std::make_shared<ScriptedAccountService>();
    const DeviceHooks hooks = makeDeviceHooks(service, {"d", "c"}, nullptr);
    service->heartbeat.ok = true;
    hooks.heartbeat();
    service->heartbeat = {false, 401, "This PC is unknown."};
    hooks.heartbeat();
    hooks.heartbeat();
    service->heartbeat = {false, 0, "Could not reach Kavri."};
    hooks.heartbeat();
    // A success clears the remembered failure, so the same 401 afterwards is logged again,
    // although its repeat right after the first one was not.
    service->heartbeat = {true, 200, ""};
    hooks.heartbeat();
    service->heartbeat = {false, 401, "This PC is unknown."};
    hooks.heartbeat();
    std::vector<std::string> failures;
    // 27 is the length of the prefix, so what remains is the bare error text.
    for (const auto& line : log.lines())
        if (line.starts_with("account: heartbeat failed: ")) failures.push_back(line.substr(27));
    EXPECT_EQ(failures, (std::vector<std::string>{"This PC is unknown.", "Could not reach Kavri.", "This PC is unknown."}));
}

}  // namespace
}  // namespace kavri_host
