/*
 * Decides whether a viewer's hello may reach the session. Without a verifier everyone passes;
 * otherwise admit() answers at once and leaves the ticket to one worker thread, which calls the
 * verifier with the lock released. Hellos that pass collect in ready_ until takeAdmitted() hands
 * them over. One mutex guards the queue, the sets and the counters, and one condition variable
 * serves the worker, the destructor and waitUntilIdle().
 */
#include "host/admission.h"

#include "app/log.h"

namespace kavri_host {
namespace {

// Past this many, agents whose window has passed are forgotten.
constexpr std::size_t kMaxTracked = 256;

std::string ticketOf(const nlohmann::json& hello) {
    if (!hello.is_object()) return {};
    const auto member = hello.find("ticket");
    return member != hello.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

Admission::Admission(HostSession& session, VerifyTicket verify, Clock clock, std::function<void()> onAdmitted)
    : session_(session),
      verify_(std::move(verify)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      onAdmitted_(std::move(onAdmitted)) {
    if (verify_) worker_ = std::thread([this] { work(); });
}

Admission::~Admission() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void Admission::refuse(const std::string& agent, const char* why) {
    logLine("session: " + forLog(agent) + " refused (" + why + ")");
    session_.queueSignal(agent, {{"type", "kavri-host-refused"}});
}

bool Admission::admit(const std::string& agent, const nlohmann::json& hello) {
    if (!verify_) return true;
    const std::string ticket = ticketOf(hello);
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        if (admitted_.contains(agent)) return true;
        if (!ticket.empty()) {
            if (checking_.contains(agent) || waiting_.size() >= kMaxWaiting) return false;
            // Only agents whose window has ended are erased, so the map can still grow past the
            // limit while many windows are open.
            if (checks_.size() >= kMaxTracked && !checks_.contains(agent))
                std::erase_if(checks_, [&](const auto& entry) { return now - entry.second.windowStart >= kCheckWindow; });
            Checks& made = checks_[agent];
            // A count of 0 marks an entry just created by the lookup. With checks at 0, 2 and 4 s,
            // a hello at 9 s is refused and one at 10 s opens a new window.
            if (made.count == 0 || now - made.windowStart >= kCheckWindow) made = {now, 0};
            if (made.count < kChecksPerWindow) {
                ++made.count;
                logLine("session: checking the ticket of " + forLog(agent));
                checking_.insert(agent);
                waiting_.push_back({{agent, hello}, ticket});
                changed_.notify_all();
                return false;
            }
        }
    }
    refuse(agent, ticket.empty() ? "no valid ticket" : "ticket checks too frequent");
    return false;
}

void Admission::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        // Tested before the queue is touched, so an ending run drops the tickets still waiting.
        if (ending_) return;
        auto [hello, ticket] = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        lock.unlock();
        std::string user;
        const bool ok = verify_(hello.first, ticket, user);
        if (ok) logLine("session: " + forLog(hello.first) + " admitted (" + forLog(user) + ")");
        else refuse(hello.first, "no valid ticket");
        lock.lock();
        busy_ = false;
        checking_.erase(hello.first);
        // The set is cleared once it holds 65 names, and the new agent is then its only entry.
        if (ok) {
            // Bounded: a long run meets many agents, and forgetting only costs them one more check.
            if (admitted_.size() > kMaxRemembered) admitted_.clear();
            admitted_.insert(hello.first);
            ready_.push_back(std::move(hello));
            // Runs with the mutex held and after the hello is in ready_, so the callback must not
            // call back into this object.
            if (onAdmitted_) onAdmitted_();
        }
        changed_.notify_all();
    }
}

std::vector<Admission::Hello> Admission::takeAdmitted() {
    std::lock_guard lock(mutex_);
    return std::exchange(ready_, {});
}

void Admission::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    // Without a verifier there is no worker, and this returns at once.
    changed_.wait(lock, [this] { return ending_ || !worker_.joinable() || (waiting_.empty() && !busy_); });
}

}  // namespace kavri_host
