#pragma once

#include "session/host_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavri_host {

// Lets a viewer in only with an admission ticket the account service confirms; a viewer once
// admitted in this run is not asked again. The service is asked on a thread of the admission's own,
// so a slow or silent service never holds the thread that serves the live viewer.
class Admission {
public:
    // Takes the viewer agent's name and its ticket; true with the admitted user's name when the account
    // service accepts the ticket for that agent.
    using VerifyTicket = std::function<bool(const std::string& agent, const std::string& ticket, std::string& user)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Hello = std::pair<std::string, nlohmann::json>;  // (agent, hello)

    static constexpr std::size_t kMaxRemembered = 64;
    // One check per agent at a time, at most a few per agent in a window (a "Try again" right after a
    // refusal still gets through); a few agents waiting at once.
    static constexpr int kChecksPerWindow = 3;
    static constexpr auto kCheckWindow = std::chrono::seconds(10);
    static constexpr std::size_t kMaxWaiting = 8;

    // `onAdmitted` runs on the admission's thread when a viewer is ready to be taken.
    Admission(HostSession& session, VerifyTicket verify, Clock clock = {}, std::function<void()> onAdmitted = {});
    // Waits for the check under way (the run's canceller ends a hanging one); drops those waiting.
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // True when the agent may come in now. A hello without a ticket, or one past the agent's checks of
    // the window, is refused and the viewer told so; a hello with a ticket is checked in the
    // background, and when admitted it comes back from `takeAdmitted`. A hello while the agent's check
    // is under way, or while too many wait, is dropped (the answer to the first one stands).
    bool admit(const std::string& agent, const nlohmann::json& hello);

    // The hellos admitted since the last call, oldest first.
    std::vector<Hello> takeAdmitted();

    // Until no check waits or runs (for callers that need the outcome now, such as tests).
    void waitUntilIdle();

private:
    void work();
    void refuse(const std::string& agent, const char* why);

    HostSession& session_;
    const VerifyTicket verify_;
    const Clock clock_;
    const std::function<void()> onAdmitted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> admitted_;
    struct Checks {
        std::chrono::steady_clock::time_point windowStart;
        int count = 0;
    };
    std::map<std::string, Checks> checks_;
    std::set<std::string> checking_;  // waiting or under way
    std::deque<std::pair<Hello, std::string>> waiting_;  // (hello, ticket)
    std::vector<Hello> ready_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace kavri_host
