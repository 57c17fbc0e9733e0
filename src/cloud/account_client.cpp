/*
 * Makes one HTTP POST per account action and turns the answer into a typed result. Each client
 * method hands a path and a JSON body to call, then passes the status and body it gets to a
 * function in account_answers. Those functions start from read, which fills the shared outcome,
 * and then pick out their own members. Failures travel as values in AccountOutcome, with status 0
 * for no answer. The reading half needs no network, so it can be exercised with literal statuses
 * and bodies.
 */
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

// Holds references only, so it must not outlive what it was built from. The client methods build
// it inside the argument list from their own members, which last for the whole call.
struct Request {
    const std::string& baseUrl;
    const std::shared_ptr<RequestCanceller>& canceller;
};

// Success depends on the status alone: a 200 with an unreadable body is still ok here, with a null
// body. Functions that cannot do without a member have to check for it themselves.
Answer read(int32_t status, std::string_view body) {
    Answer answer;
    answer.outcome.status = status;
    answer.body = parseOutsideJson(body);
    // A discarded value becomes plain null, so the later is_object checks cover broken and missing
    // bodies alike.
    if (answer.body.is_discarded()) answer.body = nullptr;
    answer.outcome.ok = status >= 200 && status <= 299;
    if (!answer.outcome.ok) {
        // The service's own text wins when it is a string; otherwise the status picks the message.
        // A 503 with an HTML body gives "Kavri said no (503).", while status 0 gives the
        // connection message.
        const auto error = answer.body.is_object() ? answer.body.find("error") : answer.body.end();
        if (answer.body.is_object() && error != answer.body.end() && error->is_string())
            answer.outcome.error = error->get<std::string>();
        else if (status != 0)
            answer.outcome.error = "Kavri said no (" + std::to_string(status) + ").";
        else
            answer.outcome.error = "Could not reach Kavri. Check the internet connection.";
    }
    return answer;
}

// One POST on a client of its own: the status (0 when no answer came) and the body. Never throws.
std::pair<int32_t, std::string> call(const Request& target, const std::string& path, const json& body,
                                     const char* header = nullptr, const std::string& headerValue = {}) {
    // Creating the client and setting the header are inside the try as well, so an exception from
    // either also reads as no answer.
    try {
        JsonHttpClient client(target.baseUrl, target.canceller);
        client.setMaxAnswerBytes(kMaxAccountAnswerBytes);
        if (header != nullptr) client.setHeader(header, headerValue);
        JsonHttpResponse response = client.post(path, body, AccountClient::kTimeoutMs);
        // The status is forced to 0 here, whatever the response holds, because read takes 0 as the
        // sign to show the connection message.
        if (!response.ok) return {0, std::string()};
        return {response.status, std::move(response.body)};
    } catch (...) {
        return {0, std::string()};
    }
}

// Lenient: absent or not a string reads as empty.
std::string text(const json& object, const char* name) {
    if (!object.is_object()) return {};
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Leaves the status as it was, so a result can be not ok and still show 200: the service answered,
// but without something needed.
void fail(AccountOutcome& outcome, const char* error) {
    outcome.ok = false;
    outcome.error = error;
}

// The id comes from stored settings: escaped, it can only ever name one device, never another path.
std::string devicePath(const DeviceIdentity& device, const char* last) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : device.id) {
        // The cast keeps bytes above 127 from turning negative, which std::isalnum does not accept
        // and which would give a wrong index into kHex. For "a/b" the slash is 0x2F: the high half
        // 2 and the low half 15 give "a%2Fb".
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

namespace account_answers {

AccountOutcome outcome(int32_t status, std::string_view body) { return read(status, body).outcome; }

SignInStart signInStart(int32_t status, std::string_view body) {
    const Answer answer = read(status, body);
    SignInStart start;
    // Assigning through the base reference copies just ok, status and error; the derived members
    // keep their defaults until they are read below.
    static_cast<AccountOutcome&>(start) = answer.outcome;
    start.ticket = text(answer.body, "ticket");
    start.pollSecret = text(answer.body, "pollSecret");
    start.url = text(answer.body, "url");
    start.userCode = text(answer.body, "userCode");
    if (answer.body.is_object())
        if (const auto it = answer.body.find("intervalSeconds"); it != answer.body.end() && it->is_number()) {
            // The cap comes before the cast, because converting a double outside the int32_t range
            // is undefined. So 0.5 gives 1, 2.9 gives 2 and 99999 gives 3600; an absent or
            // non-numeric member leaves the default of 2.
            const double seconds = it->get<double>();
            // NaN and everything below 1 s read as 1 s.
            start.intervalSeconds = seconds >= 1 ? static_cast<int32_t>(std::min(seconds, 3600.0)) : 1;
        }
    return start;
}

// An empty token is no failure here, since a poll can be answered while the sign-in is still
// pending. passwordSignIn, which expects a token at once, adds that check itself.
SignInSession signInSession(int32_t status, std::string_view body) {
    const Answer answer = read(status, body);
    SignInSession session;
    static_cast<AccountOutcome&>(session) = answer.outcome;
    session.state = text(answer.body, "status");
    session.token = text(answer.body, "token");
    if (answer.body.is_object())
        if (const auto user = answer.body.find("user"); user != answer.body.end()) session.displayName = text(*user, "displayName");
    return session;
}

DeviceRegistration registration(int32_t status, std::string_view body) {
    const Answer answer = read(status, body);
    DeviceRegistration registration;
    static_cast<AccountOutcome&>(registration) = answer.outcome;
    registration.device = {text(answer.body, "id"), text(answer.body, "credential")};
    // Later device calls need both the id and the credential, so a success status without either
    // becomes a failure. Testing ok first keeps an error text from the service from being
    // overwritten.
    if (registration.ok && (registration.device.id.empty() || registration.device.credential.empty()))
        fail(registration, "Kavri did not register this PC.");
    return registration;
}

ChannelGrant channelGrant(int32_t status, std::string_view body) {
    const Answer answer = read(status, body);
    ChannelGrant grant;
    static_cast<AccountOutcome&>(grant) = answer.outcome;
    grant.channel = text(answer.body, "channel");
    grant.password = text(answer.body, "password");
    grant.apiKey = text(answer.body, "apiKey");
    grant.name = text(answer.body, "name");
    // Only the channel and the API key are required; a grant with an empty password or name still
    // counts as ok.
    if (grant.ok && (grant.channel.empty() || grant.apiKey.empty())) fail(grant, "Kavri sent no channel.");
    return grant;
}

// The outcome tells whether the call worked, the return value whether the viewer may enter: a 200
// with "ok": false gives an ok outcome and a refusal. The user name is filled in even then, so
// callers must go by the return value.
bool ticketAdmitted(int32_t status, std::string_view body, std::string& user, AccountOutcome& outcome) {
    const Answer answer = read(status, body);
    outcome = answer.outcome;
    user = text(answer.body, "user");
    // Only a boolean true admits; anything else, a missing member included, refuses.
    if (!answer.outcome.ok || !answer.body.is_object()) return false;
    const auto ok = answer.body.find("ok");
    return ok != answer.body.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace account_answers

AccountClient::AccountClient(std::string accountBaseUrl, std::shared_ptr<RequestCanceller> canceller)
    : baseUrl_(std::move(accountBaseUrl)), canceller_(std::move(canceller)) {}

SignInStart AccountClient::startGoogleSignIn() {
    const auto [status, body] = call({baseUrl_, canceller_}, "/auth/google/app-start", {{"app", "kavri-host"}});
    return account_answers::signInStart(status, body);
}

// Asks once and returns. The ticket and the poll secret come from startGoogleSignIn, and repeating
// the call at its intervalSeconds is left to the caller.
SignInSession AccountClient::pollGoogleSignIn(const std::string& ticket, const std::string& pollSecret) {
    const auto [status, body] =
        call({baseUrl_, canceller_}, "/auth/google/app-poll", {{"ticket", ticket}, {"pollSecret", pollSecret}});
    return account_answers::signInSession(status, body);
}

SignInSession AccountClient::passwordSignIn(const std::string& email, const std::string& password) {
    const auto [status, body] = call({baseUrl_, canceller_}, "/auth/login", {{"email", email}, {"password", password}});
    SignInSession session = account_answers::signInSession(status, body);
    if (session.ok && session.token.empty()) fail(session, "Kavri did not return a session.");
    return session;
}

// The session token is needed for this call alone; the device calls below identify themselves with
// the credential returned here.
DeviceRegistration AccountClient::registerDevice(const std::string& sessionToken, const std::string& name) {
    const auto [status, body] = call({baseUrl_, canceller_}, "/devices", {{"name", name}, {"platform", "linux"}},
                                     "Authorization", "Bearer " + sessionToken);
    return account_answers::registration(status, body);
}

ChannelGrant AccountClient::fetchChannel(const DeviceIdentity& device) {
    // json::object() sends an empty object; a default json value would be sent as null.
    const auto [status, body] = call({baseUrl_, canceller_}, devicePath(device, "/connect"), json::object(),
                                     "X-Device-Credential", device.credential);
    return account_answers::channelGrant(status, body);
}

AccountOutcome AccountClient::sendHeartbeat(const DeviceIdentity& device) {
    const auto [status, body] = call({baseUrl_, canceller_}, devicePath(device, "/heartbeat"), json::object(),
                                     "X-Device-Credential", device.credential);
    return account_answers::outcome(status, body);
}

bool AccountClient::verifyTicket(const DeviceIdentity& device, const std::string& agent, const std::string& ticket,
                                 std::string& user) {
    const auto [status, body] = call({baseUrl_, canceller_}, devicePath(device, "/verify"),
                                     {{"ticket", ticket}, {"agent", agent}}, "X-Device-Credential", device.credential);
    AccountOutcome outcome;
    const bool admitted = account_answers::ticketAdmitted(status, body, user, outcome);
    // Logs failed calls but not plain refusals. The error can hold text from the service, so it
    // passes through forLog with a limit of 200.
    if (!outcome.ok) logLine("account: ticket check failed: " + forLog(outcome.error, 200));
    return admitted;
}

}  // namespace kavri_host
