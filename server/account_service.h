#pragma once

#include "account_config.h"
#include "account_store.h"
#include "channel_hub.h"
#include "http_routes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavri_platform {

// Milliseconds since 1970; tests drive it by hand.
using WallClockMs = std::function<int64_t()>;
int64_t systemWallMs();

// The answer to one account request: a status and a JSON object, `{"error": "…"}` on failure.
struct AccountReply {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();

    static AccountReply ok(nlohmann::json body) { return AccountReply{200, std::move(body)}; }
    static AccountReply fail(int status, const std::string& error) {
        return AccountReply{status, nlohmann::json{{"error", error}}};
    }
};

// Creates a local account; an empty text on success, otherwise why not.
std::string createAccount(AccountStore& store, const std::string& email, const std::string& displayName,
                          const std::string& password, int iterations = kPasswordIterations);
// Lower-cased and checked; empty when it cannot be an e-mail address.
std::string normalizeEmail(const std::string& email);
// The key that lets a PC's host, and only it, connect under the host's name on the PC's channel. Made
// from the device's stored secrets, so it needs no column of its own and dies with the device.
std::string hostKeyOf(const DeviceRecord& device);

// The account and device service: sign-in (password, and the browser flow against the page served
// here), PC registration, the PCs' channel, heartbeat and ticket calls, and the viewer's calls.
// Answers are JSON objects with their members at the top level.
class AccountService {
public:
    static constexpr const char* kPathPrefix = "/messaging-platform/kavri-api/api";

    AccountService(AccountStore& store, ChannelHub& hub, AccountConfig config, bool https,
                   WallClockMs clock = systemWallMs);

    // Gives the channel hub (which forgets everything on restart) the channels of every stored PC.
    void registerStoredChannels();
    void registerRoutes(HttpRoutes& routes);

private:
    struct User {
        int64_t id = 0;
        std::string email;
        std::string displayName;
    };
    AccountReply passwordSignIn(const std::string& body, const std::string& address);
    AccountReply startBrowserSignIn(const std::string& body, const std::string& host, const std::string& address);
    AccountReply pollBrowserSignIn(const std::string& body);
    // The code of a sign-in still waiting for its answer (empty when there is none), refusing it on `deny`.
    std::string pendingUserCode(const std::string& ticket, bool deny);
    void showBrowserSignIn(const HttpRequest& request, HttpResponse& response);
    void answerBrowserSignIn(const HttpRequest& request, HttpResponse& response);
    AccountReply registerDevice(const HttpRequest& request);
    AccountReply deviceCall(const std::string& deviceId, const std::string& call, const HttpRequest& request);
    AccountReply viewerDevices(const HttpRequest& request);
    AccountReply viewerDeviceCall(const std::string& deviceId, const std::string& call,
                                  const HttpRequest& request);
    AccountReply signOut(const HttpRequest& request);

    // Checks e-mail and password against the limits; the user, or the reply to send.
    std::optional<User> checkPassword(const std::string& email, const std::string& password,
                                      const std::string& address, AccountReply& refusal);
    std::optional<User> bearerUser(const HttpRequest& request);
    std::optional<DeviceRecord> authenticatedDevice(const std::string& deviceId, const HttpRequest& request);
    std::optional<User> user(int64_t id);
    std::string issueSession(int64_t userId);
    nlohmann::json userJson(const User& user) const;
    // "lastHeartbeatMs" (null when never seen) and "online" of a device, as the viewer shows them.
    void addPresence(nlohmann::json& out, const DeviceRecord& device) const;
    // The new ticket, or empty when it could not be kept.
    std::string issueTicket(const std::string& deviceId, int64_t userId, const std::string& agent);
    std::optional<TicketRecord> takeTicket(const std::string& deviceId, const std::string& ticket);
    // False when the channel service refused the PC's channel.
    bool registerChannel(const DeviceRecord& device);
    std::string publicBase(const std::string& host) const;

    AccountStore& store_;
    ChannelHub& hub_;
    const AccountConfig config_;
    const bool https_;
    WallClockMs clock_;
    std::once_flag dummyHashOnce_;
    std::string dummyHash_;  // checked for unknown e-mail addresses so they take as long as known ones
};

}  // namespace kavri_platform
