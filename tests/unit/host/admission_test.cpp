#include "host/admission.h"

#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;
using testing::FakePeerFactory;
using testing::LogCapture;

class AdmissionTest : public ::testing::Test {
protected:
    std::vector<std::string> agents;
    LogCapture log;
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    HostSession session{factory, IceConfiguration{}, "kavri-host-1", HostSession::Callbacks{}};
    std::vector<std::string> asked;
    Admission admission{session, [this](const std::string& agent, const std::string& ticket, std::string& user) {
                            asked.push_back(ticket);
                            agents.push_back(agent);
                            user = "ana@example.test";
                            return ticket.starts_with("good");
                        }};
};

TEST_F(AdmissionTest, TicketIsCheckedOncePerViewerAndRefusalsAreTold) {
    EXPECT_FALSE(admission.admit("phone-1", json{{"type", "kavri-host-hello"}}));
    EXPECT_FALSE(admission.admit("phone-1", json{{"ticket", 42}}));
    EXPECT_FALSE(admission.admit("phone-1", json{{"ticket", "bad"}}));
    EXPECT_TRUE(asked == std::vector<std::string>{"bad"});
    EXPECT_TRUE(log.has("session: phone-1 refused (no valid ticket)"));
    const auto signals = session.takeSignals();
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[0].first, "phone-1");
    EXPECT_EQ(signals[0].second, (json{{"type", "kavri-host-refused"}}));

    EXPECT_TRUE(admission.admit("phone-1", json{{"ticket", "good-1"}}));
    EXPECT_TRUE(log.has("session: phone-1 admitted (ana@example.test)"));
    EXPECT_TRUE(admission.admit("phone-1", json{{"type", "kavri-host-hello"}}));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(agents, (std::vector<std::string>{"phone-1", "phone-1"}));  // the check names the viewer agent
    EXPECT_TRUE(session.takeSignals().empty());
}

TEST_F(AdmissionTest, RememberedViewersAreForgottenPastSixtyFour) {
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(admission.admit("v" + std::to_string(i), json{{"ticket", "good"}}));
    EXPECT_TRUE(admission.admit("v0", json::object())) << "65 remembered so far";
    ASSERT_TRUE(admission.admit("v65", json{{"ticket", "good"}}));  // the set is emptied first
    EXPECT_FALSE(admission.admit("v0", json::object()));
    EXPECT_TRUE(admission.admit("v65", json::object()));
}

TEST(AdmissionWithoutCheck, LetsEveryoneIn) {
    std::shared_ptr<FakePeerFactory> factory = std::make_shared<FakePeerFactory>();
    HostSession session{factory, IceConfiguration{}, "kavri-host-1", HostSession::Callbacks{}};
    Admission admission(session, {});
    EXPECT_TRUE(admission.admit("anyone", json::object()));
    EXPECT_TRUE(session.takeSignals().empty());
}

}  // namespace
}  // namespace kavri_host
