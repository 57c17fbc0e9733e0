#include "host/admission.h"

#include "app/log.h"

namespace kavri_host {

Admission::Admission(HostSession& session, VerifyTicket verify) : session_(session), verify_(std::move(verify)) {}

bool Admission::admit(const std::string& agent, const nlohmann::json& hello) {
    if (!verify_ || admitted_.contains(agent)) return true;
    std::string ticket;
    if (hello.is_object())
        if (const auto member = hello.find("ticket"); member != hello.end() && member->is_string())
            ticket = member->get<std::string>();
    std::string user;
    if (!ticket.empty() && verify_(agent, ticket, user)) {
        logLine("session: " + agent + " admitted (" + user + ")");
        // Bounded: a long run meets many agents, and forgetting only costs them one more check.
        if (admitted_.size() > kMaxRemembered) admitted_.clear();
        admitted_.insert(agent);
        return true;
    }
    logLine("session: " + agent + " refused (no valid ticket)");
    session_.queueSignal(agent, {{"type", "kavri-host-refused"}});
    return false;
}

}  // namespace kavri_host
