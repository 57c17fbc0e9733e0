#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavri_host {

// The common result of every account service call.
struct AccountOutcome {
    bool ok = false;
    int32_t status = 0;  // 0: the service could not be reached
    std::string error;   // for the user, when not ok
};

struct ChannelGrant : AccountOutcome {
    std::string channel;
    std::string password;
    std::string apiKey;
    std::string name;  // this PC's name at the service
};

struct SignInStart : AccountOutcome {
    std::string ticket;
    std::string pollSecret;
    std::string url;
    std::string userCode;
    int32_t intervalSeconds = 2;
};

struct SignInSession : AccountOutcome {
    std::string token;
    std::string displayName;
    std::string state;  // the browser poll's status: "pending", "complete", "denied", …
};

struct DeviceIdentity {
    std::string id;
    std::string credential;
};

struct DeviceRegistration : AccountOutcome {
    DeviceIdentity device;
};

// The account and device service, one call at a time.
class AccountService {
public:
    virtual ~AccountService() = default;
    virtual SignInStart startGoogleSignIn() = 0;
    virtual SignInSession pollGoogleSignIn(const std::string& ticket, const std::string& pollSecret) = 0;
    virtual SignInSession passwordSignIn(const std::string& email, const std::string& password) = 0;
    virtual DeviceRegistration registerDevice(const std::string& sessionToken, const std::string& name) = 0;
    virtual ChannelGrant fetchChannel(const DeviceIdentity& device) = 0;
    virtual AccountOutcome sendHeartbeat(const DeviceIdentity& device) = 0;
    // Whether the viewer agent with this admission ticket may come in, and who it is. The agent is
    // named so that a ticket asked for one viewer admits no other.
    virtual bool verifyTicket(const DeviceIdentity& device, const std::string& agent, const std::string& ticket,
                              std::string& user) = 0;
};

// How each call reads the service's answer: `status` is 0 when no answer came, `body` as received.
// Never throws, whatever the body holds.
namespace account_answers {
AccountOutcome outcome(int32_t status, std::string_view body);
SignInStart signInStart(int32_t status, std::string_view body);
SignInSession signInSession(int32_t status, std::string_view body);
DeviceRegistration registration(int32_t status, std::string_view body);
ChannelGrant channelGrant(int32_t status, std::string_view body);
// True when the ticket admits; `user` is the admitted user's name, `outcome` the call's.
bool ticketAdmitted(int32_t status, std::string_view body, std::string& user, AccountOutcome& outcome);
}  // namespace account_answers

class RequestCanceller;

// The service over HTTP(S): every call makes its own client, so calls from different threads share
// nothing but the canceller.
class AccountClient final : public AccountService {
public:
    static constexpr int32_t kTimeoutMs = 15000;

    // accountBaseUrl: the service base URL followed by the account service path.
    // canceller: ends the calls waiting when it is cancelled (see RequestCanceller); none: calls run to
    // their answer or time-out.
    explicit AccountClient(std::string accountBaseUrl, std::shared_ptr<RequestCanceller> canceller = nullptr);

    SignInStart startGoogleSignIn() override;
    SignInSession pollGoogleSignIn(const std::string& ticket, const std::string& pollSecret) override;
    SignInSession passwordSignIn(const std::string& email, const std::string& password) override;
    DeviceRegistration registerDevice(const std::string& sessionToken, const std::string& name) override;
    ChannelGrant fetchChannel(const DeviceIdentity& device) override;
    AccountOutcome sendHeartbeat(const DeviceIdentity& device) override;
    bool verifyTicket(const DeviceIdentity& device, const std::string& agent, const std::string& ticket,
                      std::string& user) override;

private:
    std::string baseUrl_;
    std::shared_ptr<RequestCanceller> canceller_;
};

}  // namespace kavri_host
