#include "cloud/account_client.h"

#include "app/json_limits.h"
#include "app/log.h"
#include "cloud/json_http_client.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>

namespace kavri_host {
namespace {

using nlohmann::json;

struct Answer {
    AccountOutcome outcome;
    json body;  // null when the body was no JSON
};

// Account answers are a few small members.
constexpr std::size_t kMaxAccountAnswerBytes = 64 * 1024;

struct Request {
    const std::string& baseUrl;
    const std::shared_ptr<RequestCanceller>& canceller;
};

// One POST on a client of its own; never throws.
Answer call(const Request& target, const std::string& path, const json& body, const char* header = nullptr,
            const std::string& headerValue = {}) {
    Answer answer;
    try {
        JsonHttpClient client(target.baseUrl, target.canceller);
        client.setMaxAnswerBytes(kMaxAccountAnswerBytes);
        if (header != nullptr) client.setHeader(header, headerValue);
        const JsonHttpResponse response = client.post(path, body, AccountClient::kTimeoutMs);
        answer.outcome.status = response.ok ? response.status : 0;
        answer.body = parseOutsideJson(response.body);
        if (answer.body.is_discarded()) answer.body = nullptr;
    } catch (...) {
        answer.outcome.status = 0;
    }
    const int32_t status = answer.outcome.status;
    answer.outcome.ok = status >= 200 && status <= 299;
    if (!answer.outcome.ok) {
        if (answer.body.is_object() && answer.body.contains("error") && answer.body["error"].is_string())
            answer.outcome.error = answer.body["error"].get<std::string>();
        else if (status != 0)
            answer.outcome.error = "Kavri said no (" + std::to_string(status) + ").";
        else
            answer.outcome.error = "Could not reach Kavri. Check the internet connection.";
    }
    return answer;
}

// Lenient: absent or not a string reads as empty.
std::string text(const json& object, const char* name) {
    if (!object.is_object()) return {};
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

void fail(AccountOutcome& outcome, const char* error) {
    outcome.ok = false;
    outcome.error = error;
}

SignInSession readSession(const Answer& answer) {
    SignInSession session;
    static_cast<AccountOutcome&>(session) = answer.outcome;
    session.state = text(answer.body, "status");
    session.token = text(answer.body, "token");
    if (answer.body.is_object() && answer.body.contains("user")) session.displayName = text(answer.body["user"], "displayName");
    return session;
}

// The id comes from stored settings: escaped, it can only ever name one device, never another path.
std::string devicePath(const DeviceIdentity& device, const char* last) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : device.id) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        }
    }
    return "/devices/" + escaped + last;
}

}  // namespace

AccountClient::AccountClient(std::string accountBaseUrl, std::shared_ptr<RequestCanceller> canceller)
    : baseUrl_(std::move(accountBaseUrl)), canceller_(std::move(canceller)) {}

SignInStart AccountClient::startGoogleSignIn() {
    const Answer answer = call({baseUrl_, canceller_}, "/auth/google/app-start", {{"app", "kavri-host"}});
    SignInStart start;
    static_cast<AccountOutcome&>(start) = answer.outcome;
    start.ticket = text(answer.body, "ticket");
    start.pollSecret = text(answer.body, "pollSecret");
    start.url = text(answer.body, "url");
    start.userCode = text(answer.body, "userCode");
    if (answer.body.is_object() && answer.body.contains("intervalSeconds") && answer.body["intervalSeconds"].is_number()) {
        const double seconds = answer.body["intervalSeconds"].get<double>();
        start.intervalSeconds = seconds < 1 ? 1 : static_cast<int32_t>(std::min(seconds, 3600.0));
    }
    return start;
}

SignInSession AccountClient::pollGoogleSignIn(const std::string& ticket, const std::string& pollSecret) {
    return readSession(call({baseUrl_, canceller_}, "/auth/google/app-poll", {{"ticket", ticket}, {"pollSecret", pollSecret}}));
}

SignInSession AccountClient::passwordSignIn(const std::string& email, const std::string& password) {
    SignInSession session = readSession(call({baseUrl_, canceller_}, "/auth/login", {{"email", email}, {"password", password}}));
    if (session.ok && session.token.empty()) fail(session, "Kavri did not return a session.");
    return session;
}

DeviceRegistration AccountClient::registerDevice(const std::string& sessionToken, const std::string& name) {
    const Answer answer =
        call({baseUrl_, canceller_}, "/devices", {{"name", name}, {"platform", "linux"}}, "Authorization", "Bearer " + sessionToken);
    DeviceRegistration registration;
    static_cast<AccountOutcome&>(registration) = answer.outcome;
    registration.device = {text(answer.body, "id"), text(answer.body, "credential")};
    if (registration.ok && (registration.device.id.empty() || registration.device.credential.empty()))
        fail(registration, "Kavri did not register this PC.");
    return registration;
}

ChannelGrant AccountClient::fetchChannel(const DeviceIdentity& device) {
    const Answer answer = call({baseUrl_, canceller_}, devicePath(device, "/connect"), json::object(), "X-Device-Credential", device.credential);
    ChannelGrant grant;
    static_cast<AccountOutcome&>(grant) = answer.outcome;
    grant.channel = text(answer.body, "channel");
    grant.password = text(answer.body, "password");
    grant.apiKey = text(answer.body, "apiKey");
    grant.name = text(answer.body, "name");
    if (grant.ok && (grant.channel.empty() || grant.apiKey.empty())) fail(grant, "Kavri sent no channel.");
    return grant;
}

AccountOutcome AccountClient::sendHeartbeat(const DeviceIdentity& device) {
    return call({baseUrl_, canceller_}, devicePath(device, "/heartbeat"), json::object(), "X-Device-Credential", device.credential)
        .outcome;
}

bool AccountClient::verifyTicket(const DeviceIdentity& device, const std::string& ticket, std::string& user) {
    const Answer answer =
        call({baseUrl_, canceller_}, devicePath(device, "/verify"), {{"ticket", ticket}}, "X-Device-Credential", device.credential);
    user = text(answer.body, "user");
    if (!answer.outcome.ok) logLine("account: ticket check failed: " + forLog(answer.outcome.error, 200));
    // Only a boolean true admits; anything else, a missing member included, refuses.
    if (!answer.outcome.ok || !answer.body.is_object()) return false;
    const auto ok = answer.body.find("ok");
    return ok != answer.body.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace kavri_host
