#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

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

// Accounts, devices and session tokens in SQLite. Every query is a prepared statement with bound
// parameters. Thread-safe: one connection behind one lock.
class AccountStore {
public:
    // Opens (creating when missing, mode 0600) the database file, or an in-memory one for ":memory:".
    static std::unique_ptr<AccountStore> open(const std::string& path, std::string& error);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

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
    // Removes the device only when it belongs to userId.
    bool removeDevice(const std::string& id, int64_t userId);
    void noteHeartbeat(const std::string& id, int64_t nowMs);

private:
    explicit AccountStore(sqlite3* db) : db_(db) {}
    std::vector<DeviceRecord> devices(const char* sql, const std::string* text, const int64_t* number);

    std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace kavri_platform
