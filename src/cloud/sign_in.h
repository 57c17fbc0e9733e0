#pragma once

#include "cloud/account_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kavri_host {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a finished sign-in brings: this PC registered to the account, or why not.
struct LinkResult {
    bool ok = false;
    std::string error;  // empty when cancelled
    std::string accountName;
    std::string deviceName;
    std::string deviceId;
    std::string credential;  // clear; the caller protects it before storing
    CancelFlag cancelled;
};

struct SignInClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
};

inline constexpr auto kBrowserSignInLimit = std::chrono::seconds(600);

// Browser sign-in: starts it, hands the page address and code to `show` (which opens the page),
// polls until the browser confirms, and registers this PC.
LinkResult signInWithBrowser(AccountService& service, const std::string& deviceName, const CancelFlag& cancelled,
                             const std::function<void(const SignInStart&)>& show, const SignInClock& clock = {});
LinkResult signInWithPassword(AccountService& service, const std::string& email, const std::string& password,
                              const std::string& deviceName);
// Registers this PC under the signed-in account; an empty name takes the computer's name.
LinkResult finishSignIn(AccountService& service, const SignInSession& session, const std::string& deviceName);

// The PC name the service reports with each channel fetch, for the tray to pick up.
class PcNameSlot {
public:
    void put(std::string name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(name_, std::string());
    }

private:
    std::mutex mutex_;
    std::string name_;
};

// What the host controller needs from the account while it shares: the channel before each
// connection, ticket checks and heartbeats. Each holds its own copies of the device.
struct DeviceHooks {
    // Fills the channel name, password and API key; false with the text for the user.
    std::function<bool(std::string& channel, std::string& password, std::string& apiKey, std::string& error)> prepare;
    std::function<bool(const std::string& agent, const std::string& ticket, std::string& user)> verifyTicket;
    std::function<void()> heartbeat;
};

inline constexpr const char* kRemovedPcText = "This PC was removed from your Kavri account. Sign in again in Settings.";

DeviceHooks makeDeviceHooks(std::shared_ptr<AccountService> service, DeviceIdentity device,
                            std::shared_ptr<PcNameSlot> pcName);

}  // namespace kavri_host
