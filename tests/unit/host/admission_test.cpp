/*
 * Checks how viewers are let into a host session by ticket. admit() returns true for a viewer
 * already admitted; otherwise it refuses at once or starts a check on a worker thread and returns
 * false. The hello of a viewer that passes is collected later with takeAdmitted(), while a refusal
 * goes out as a session signal. The tests call waitUntilIdle() before looking at results, and a
 * fake clock moves the time window for repeated checks.
 */
#include "host/admission.h"

#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakePeerFactory;
using testing::LogCapture;

class AdmissionTest : public ::testing::Test {
protected:
    // Checks the hello and lets the worker finish; the hellos it admitted.
    std::vector<Admission::Hello> check(const std::string& agent, const json& hello) {
        EXPECT_FALSE(admission.admit(agent, hello)) << "decided in the background";
        admission.waitUntilIdle();
        return admission.takeAdmitted();
    }

    LogCapture log;
    FakeClock clock;
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    // Stands before admission, which keeps using the session for its refusals.
    HostSession session{factory, IceConfiguration{}, "kavri-host-1", HostSession::Callbacks{}};
    std::mutex askedMutex;
    std::vector<std::string> asked;
    std::vector<std::string> agents;
    std::thread::id checkThread;
    std::atomic<int> admittedNotes{0};
    Admission admission{session,
                        [this](const std::string& agent, const std::string& ticket, std::string& user) {
                            // The check runs on the worker thread, so what it records is guarded.
                            std::lock_guard lock(askedMutex);
                            asked.push_back(ticket);
                            agents.push_back(agent);
                            checkThread = std::this_thread::get_id();
                            // The line break shows that a user name cannot start a log line of its
                            // own: the log is expected to contain it escaped.
                            user = "ana\nforged";
                            return ticket.starts_with("good");
                        },
                        clock.clock(), [this] { ++admittedNotes; }};
};

TEST_F(AdmissionTest, TicketIsCheckedOnceOffTheCallersThreadAndRefusalsAreTold) {
    EXPECT_FALSE(admission.admit("phone-1", json{{"type", "kavri-host-hello"}}));
    // A missing ticket and one that is not a string are refused without running the check, so just
    // "bad" is recorded below.
    EXPECT_FALSE(admission.admit("phone-1", json{{"ticket", 42}}));
    EXPECT_TRUE(check("phone-1", json{{"ticket", "bad"}}).empty());
    EXPECT_TRUE(asked == std::vector<std::string>{"bad"});
    EXPECT_NE(checkThread, std::this_thread::get_id());
    EXPECT_TRUE(log.has("session: phone-1 refused (no valid ticket)"));
    const auto signals = session.takeSignals();
    // One refusal for each of the three hellos so far. Taking them empties the list, so the later
    // check sees new signals alone.
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[0].first, "phone-1");
    EXPECT_EQ(signals[0].second, (json{{"type", "kavri-host-refused"}}));

    const json hello{{"ticket", "good-1"}, {"device", "Pixel"}};
    const auto admitted = check("phone-1", hello);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0], (Admission::Hello{"phone-1", hello})) << "handed back for the caller to go on with";
    EXPECT_TRUE(log.has("session: phone-1 admitted (ana\\nforged)"));
    // A remembered viewer needs no ticket, and the number of checks stays at two.
    EXPECT_TRUE(admission.admit("phone-1", json{{"type", "kavri-host-hello"}}));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(agents, (std::vector<std::string>{"phone-1", "phone-1"}));  // the check names the viewer agent
    EXPECT_TRUE(session.takeSignals().empty());
    EXPECT_EQ(admittedNotes, 1) << "the loop hears of the admitted viewer at once";
    EXPECT_TRUE(log.has("session: checking the ticket of phone-1"));
}

TEST_F(AdmissionTest, ChecksPerAgentAreLimitedAndNeverOverlap) {
    std::promise<void> release;
    // Holds the first check open until the test releases it. The future stays ready afterwards, so
    // later checks return at once.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    Admission slow(
        session,
        [&](const std::string&, const std::string&, std::string&) {
            ++calls;
            released.wait();
            return false;
        },
        clock.clock());
    EXPECT_FALSE(slow.admit("phone-1", json{{"ticket", "t1"}}));
    EXPECT_FALSE(slow.admit("phone-1", json{{"ticket", "t2"}})) << "dropped while the first is checked";
    release.set_value();
    slow.waitUntilIdle();
    EXPECT_EQ(calls, 1);

    // The first check already counts, so this loop makes one attempt more than the window allows
    // and the last one does not reach the callback.
    for (int i = 0; i < Admission::kChecksPerWindow; ++i) {
        EXPECT_FALSE(slow.admit("phone-1", json{{"ticket", "t3"}}));
        slow.waitUntilIdle();
    }
    EXPECT_EQ(calls, Admission::kChecksPerWindow) << "the last one is refused without asking";
    EXPECT_TRUE(log.has("session: phone-1 refused (ticket checks too frequent)"));
    EXPECT_FALSE(slow.admit("phone-2", json{{"ticket", "t"}})) << "other agents have windows of their own";
    slow.waitUntilIdle();
    EXPECT_EQ(calls, Admission::kChecksPerWindow + 1);
    // The fake clock is moved by hand, so everything above fell into one window. Once it has
    // passed, phone-1 may be checked again.
    clock.advance(Admission::kCheckWindow);
    EXPECT_FALSE(slow.admit("phone-1", json{{"ticket", "t4"}}));
    slow.waitUntilIdle();
    EXPECT_EQ(calls, Admission::kChecksPerWindow + 2);
}

TEST_F(AdmissionTest, RememberedViewersAreForgottenPastSixtyFour) {
    // The limit is tested before a viewer is added: v64 finds 64 remembered and joins them, and
    // v65 then finds 65 and clears the set. Each agent name is new, so the limit per agent plays
    // no part.
    for (int i = 0; i < 65; ++i) ASSERT_EQ(check("v" + std::to_string(i), json{{"ticket", "good"}}).size(), 1u);
    EXPECT_TRUE(admission.admit("v0", json::object())) << "65 remembered so far";
    ASSERT_EQ(check("v65", json{{"ticket", "good"}}).size(), 1u);  // the set is emptied first
    EXPECT_FALSE(admission.admit("v0", json::object()));
    EXPECT_TRUE(admission.admit("v65", json::object()));
}

TEST(AdmissionWithoutCheck, LetsEveryoneIn) {
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    HostSession session{factory, IceConfiguration{}, "kavri-host-1", HostSession::Callbacks{}};
    // With an empty check function the viewer is admitted directly, without a ticket, a background
    // check or a signal.
    Admission admission(session, {});
    EXPECT_TRUE(admission.admit("anyone", json::object()));
    EXPECT_TRUE(session.takeSignals().empty());
}

}  // namespace
}  // namespace kavri_host
