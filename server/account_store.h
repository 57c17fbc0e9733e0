#pragma once

#include "sql_database.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavri_platform {

struct UserRecord {
    int64_t id = 0;
    std::string email;  // lower case
    std::string displayName;
    std::string passwordHash;  // hashPassword's form
};

struct DeviceRecord {
    std::string id;
    int64_t userId = 0;
    std::string name;
    std::string platform;
    std::string credentialHash;  // SHA-256 of the device credential; the credential itself is never kept
    std::string channelName;
    std::string channelPassword;  // handed to the device and the owner's viewer, so kept as it is
    std::string channelDerived;   // deriveChannelPassword of the two above, for the channel hub
    std::string apiKey;
    int64_t createdMs = 0;
    int64_t lastHeartbeatMs = 0;  // 0: never
};

// An admission ticket a viewer got for one PC.
struct TicketRecord {
    std::string hash;  // SHA-256 of the ticket; the ticket itself is never kept
    std::string deviceId;
    int64_t userId = 0;
    int64_t expiresMs = 0;
    std::string agent;  // the viewer agent it was asked for; empty: any
};

// A sign-in the app waits for while its owner answers on the page.
struct BrowserSignInRecord {
    enum class State { Pending, Confirmed, Denied };
    std::string ticket;          // in the page's address
    std::string pollSecretHash;  // SHA-256 of the app's poll secret
    std::string userCode;
    int64_t expiresMs = 0;
    int64_t unopenedUntilMs = 0;  // ends then unless its page was opened
    bool opened = false;
    std::string address;  // of the client that started it
    State state = State::Pending;
    int64_t userId = 0;  // who confirmed it

    bool expired(int64_t nowMs) const { return nowMs >= expiresMs || (!opened && nowMs >= unopenedUntilMs); }
};

// One key of the failed sign-in counts and how many attempts it may have in a window.
struct AttemptLimit {
    std::string key;
    int limit = 0;
};

// Accounts, devices, session tokens, tickets, browser sign-ins and sign-in counts, in SQLite for one
// server or PostgreSQL for several sharing them: everything an instance must agree on with the others
// lives here. Every change that checks before it writes is one transaction. Thread-safe.
//
// Lookups (whatever answers an optional, and the checks answering a bool: confirmBrowserSignIn,
// knownAddress) throw SqlError when the database fails, so a failure is never taken for "no such
// thing" (a PC told it was removed, a user told to sign in again). Changes answer their failure.
class AccountStore {
public:
    // Opens (creating when missing, mode 0600) the SQLite file, or an in-memory one for ":memory:".
    static std::unique_ptr<AccountStore> open(const std::string& path, std::string& error);
    // Connects to PostgreSQL and brings its tables up to date.
    static std::unique_ptr<AccountStore> openPostgres(const std::string& url, std::string& error);
    // PostgreSQL when a URL is given, otherwise the SQLite file (in memory when the path is empty).
    static std::unique_ptr<AccountStore> openFor(const std::string& postgresUrl, const std::string& databasePath,
                                                 std::string& error);
    explicit AccountStore(std::unique_ptr<SqlDatabase> db) : db_(std::move(db)) {}

    enum class AddUser { Added, Exists, Failed };
    AddUser addUser(const std::string& email, const std::string& displayName, const std::string& passwordHash);
    std::optional<UserRecord> userByEmail(const std::string& email);
    std::optional<UserRecord> userById(int64_t id);

    bool addSession(const std::string& tokenHash, int64_t userId, int64_t expiresMs);
    // The user of a session that has not expired at nowMs.
    std::optional<int64_t> sessionUser(const std::string& tokenHash, int64_t nowMs);
    void removeSession(const std::string& tokenHash);
    void removeExpiredSessions(int64_t nowMs);

    enum class AddDevice { Added, Full, Failed };
    // Adds the device unless its user has `maxPerUser` devices already.
    AddDevice addDevice(const DeviceRecord& device, size_t maxPerUser);
    std::optional<DeviceRecord> device(const std::string& id);
    std::vector<DeviceRecord> devicesOf(int64_t userId);
    std::vector<DeviceRecord> allDevices();
    // Removes the device (and its tickets) only when it belongs to userId.
    bool removeDevice(const std::string& id, int64_t userId);
    void noteHeartbeat(const std::string& id, int64_t nowMs);

    // Keeps the ticket, dropping expired ones and the device's oldest beyond `maxPerDevice`. False
    // when it could not be kept (the device is gone, for one).
    bool addTicket(const TicketRecord& ticket, size_t maxPerDevice, int64_t nowMs);
    // Removes and answers the device's ticket of that hash, expired or not: one caller gets it.
    std::optional<TicketRecord> takeTicket(const std::string& deviceId, const std::string& hash);

    enum class AddSignIn { Added, TooManyFromAddress, TooMany, Failed };
    // Drops the expired ones, then keeps the sign-in unless its address has `perAddress` waiting or
    // all together `total`.
    AddSignIn addBrowserSignIn(const BrowserSignInRecord& signIn, size_t perAddress, size_t total, int64_t nowMs);
    std::optional<BrowserSignInRecord> browserSignIn(const std::string& ticket);
    // Marks a pending, unexpired sign-in opened (and denied when `deny`); its user code, or nothing.
    std::optional<std::string> openBrowserSignIn(const std::string& ticket, bool deny, int64_t nowMs);
    // Confirms a pending sign-in for the user; false when it is not pending (any more).
    bool confirmBrowserSignIn(const std::string& ticket, int64_t userId);
    // Removes and answers a confirmed or denied sign-in: it is answered to one poll only.
    std::optional<BrowserSignInRecord> takeDecidedBrowserSignIn(const std::string& ticket);
    void removeBrowserSignIn(const std::string& ticket);

    enum class Reserve { Counted, Blocked, Failed };
    // Counts one attempt against every key, or none when one of them reached its limit within the
    // window that began with its first counted attempt (Blocked then).
    Reserve reserveAttempts(const std::vector<AttemptLimit>& keys, int64_t nowMs, int64_t windowMs);
    // Takes back one counted attempt that did not fail.
    void releaseAttempt(const std::string& key);
    void clearAttempts(const std::string& key);

    // Addresses that signed in to an account, known until a time; at most `maxKept` (the soonest to
    // end go first).
    bool knownAddress(const std::string& key, int64_t nowMs);
    void rememberAddress(const std::string& key, int64_t untilMs, int64_t nowMs, size_t maxKept);

private:
    std::vector<DeviceRecord> devices(const std::string& where, const std::vector<SqlValue>& params);
    // Runs `work` in a transaction; false when the database failed (or `work` said so).
    bool run(const std::function<bool(SqlSession&)>& work);
    // The same, throwing SqlError when the database failed.
    bool must(const std::function<bool(SqlSession&)>& work);

    std::unique_ptr<SqlDatabase> db_;
};

}  // namespace kavri_platform
