#pragma once

#include "session/host_session.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

namespace kavri_host {

// Lets a viewer in only with an admission ticket the account service confirms; a viewer once
// admitted in this run is not asked again.
class Admission {
public:
    // Takes the viewer agent's name and its ticket; true with the admitted user's name when the account
    // service accepts the ticket for that agent.
    using VerifyTicket = std::function<bool(const std::string& agent, const std::string& ticket, std::string& user)>;

    static constexpr std::size_t kMaxRemembered = 64;

    Admission(HostSession& session, VerifyTicket verify);

    // False when refused; the viewer has then been told so.
    bool admit(const std::string& agent, const nlohmann::json& hello);

private:
    HostSession& session_;
    VerifyTicket verify_;
    std::set<std::string> admitted_;
};

}  // namespace kavri_host
