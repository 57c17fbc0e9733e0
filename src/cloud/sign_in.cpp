/*
 * Turns a browser or password sign-in into a registered PC and builds the hooks that use the
 * registration afterwards. Both ways end in finishSignIn(), which exchanges a good session for a
 * device id and credential. The browser way first obtains a ticket, shows it and polls until the
 * service gives a final state, the time limit passes or the cancel flag is set.
 */
#include "cloud/sign_in.h"

#include "app/log.h"
#include "platform/paths.h"

namespace kavri_host {
namespace {

constexpr const char* kExpired = "The sign-in page expired. Try again.";

LinkResult failed(std::string error, const CancelFlag& cancelled = {}) {
    LinkResult result;
    result.error = std::move(error);
    result.cancelled = cancelled;
    return result;
}

}  // namespace

// A failed session becomes a failed result before registerDevice() is reached, so callers may pass
// the service's answer on unchecked. The name falls back to the host name, then to a fixed text.
LinkResult finishSignIn(AccountService& service, const SignInSession& session, const std::string& deviceName) {
    if (!session.ok) return failed(session.error);
    LinkResult result;
    result.accountName = session.displayName;
    result.deviceName = deviceName;
    if (result.deviceName.empty()) result.deviceName = platform::hostName();
    if (result.deviceName.empty()) result.deviceName = "This PC";
    const DeviceRegistration registration = service.registerDevice(session.token, result.deviceName);
    result.ok = registration.ok;
    result.error = registration.error;
    result.deviceId = registration.device.id;
    result.credential = registration.device.credential;
    return result;
}

LinkResult signInWithBrowser(AccountService& service, const std::string& deviceName, const CancelFlag& cancelled,
                             const std::function<void(const SignInStart&)>& show, const SignInClock& clock) {
    const SignInStart start = service.startGoogleSignIn();
    if (!start.ok) return failed(start.error, cancelled);
    if (show) show(start);
    const auto begun = clock.now();
    while (clock.now() - begun < kBrowserSignInLimit) {
        // The sleep comes before the poll and the flag is read between them: a cancel during the
        // sleep saves the next request, but takes effect only when the sleep ends.
        clock.sleep(std::chrono::seconds(start.intervalSeconds));
        if (cancelled && *cancelled) return failed("", cancelled);
        const SignInSession poll = service.pollGoogleSignIn(start.ticket, start.pollSecret);
        if (poll.ok && poll.state == "pending") continue;
        if (!poll.ok && poll.status == 0) continue;  // unreachable for now: try again next time
        if (poll.ok && poll.state == "complete") {
            // The flag is not read again here, so a cancel that arrives during this last poll
            // still registers the PC; the caller finds the flag in the result.
            LinkResult result = finishSignIn(service, poll, deviceName);
            result.cancelled = cancelled;
            return result;
        }
        if (poll.ok && poll.state == "denied") return failed("Sign-in was cancelled in the browser.", cancelled);
        return failed(kExpired, cancelled);
    }
    if (cancelled && *cancelled) return failed("", cancelled);
    return failed(kExpired, cancelled);
}

LinkResult signInWithPassword(AccountService& service, const std::string& email, const std::string& password,
                              const std::string& deviceName) {
    return finishSignIn(service, service.passwordSignIn(email, password), deviceName);
}

DeviceHooks makeDeviceHooks(std::shared_ptr<AccountService> service, DeviceIdentity device,
                            std::shared_ptr<PcNameSlot> pcName) {
    DeviceHooks hooks;
    hooks.prepare = [service, device, pcName](std::string& channel, std::string& password, std::string& apiKey,
                                              std::string& error) {
        const ChannelGrant grant = service->fetchChannel(device);
        if (!grant.ok) {
            // Only a 401 is taken to mean that the PC was removed; other failures pass on the
            // service's own error. The channel, password and key are written only for a good
            // grant.
            error = grant.status == 401 ? kRemovedPcText : grant.error;
            return false;
        }
        channel = grant.channel;
        password = grant.password;
        apiKey = grant.apiKey;
        if (pcName) pcName->put(grant.name);
        return true;
    };
    hooks.verifyTicket = [service, device](const std::string& agent, const std::string& ticket, std::string& user) {
        return service->verifyTicket(device, agent, ticket, user);
    };
    // A failing heartbeat is logged when it starts failing (or fails otherwise), not every 30 s.
    hooks.heartbeat = [service, device, lastError = std::make_shared<std::string>()] {
        const AccountOutcome outcome = service->sendHeartbeat(device);
        // A success clears the remembered text, so the same error is logged again after a
        // recovery. Copies of the hook share that memory through the pointer.
        const std::string error = outcome.ok ? std::string() : outcome.error;
        if (error != *lastError && !error.empty()) logLine("account: heartbeat failed: " + forLog(error, 200));
        *lastError = error;
    };
    return hooks;
}

}  // namespace kavri_host
