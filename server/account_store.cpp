#include "account_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri_platform {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  credential_hash TEXT NOT NULL,
  channel_name TEXT NOT NULL,
  channel_password TEXT NOT NULL,
  channel_derived TEXT NOT NULL,
  api_key TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  last_heartbeat_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_by_user ON devices(user_id);
)sql";

constexpr const char* kDeviceColumns =
    "id, user_id, name, platform, credential_hash, channel_name, channel_password, channel_derived, api_key, "
    "created_ms, last_heartbeat_ms";

// One prepared statement; parameters are bound by position, never spliced into the SQL text.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(const std::string& text) {
        if (statement_) sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int64_t number) {
        if (statement_) sqlite3_bind_int64(statement_, ++bound_, number);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }

    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
    }
    int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
    int bound_ = 0;
};

UserRecord readUser(const Statement& row) {
    return UserRecord{row.number(0), row.text(1), row.text(2), row.text(3)};
}

DeviceRecord readDevice(const Statement& row) {
    DeviceRecord d;
    d.id = row.text(0);
    d.userId = row.number(1);
    d.name = row.text(2);
    d.platform = row.text(3);
    d.credentialHash = row.text(4);
    d.channelName = row.text(5);
    d.channelPassword = row.text(6);
    d.channelDerived = row.text(7);
    d.apiKey = row.text(8);
    d.createdMs = row.number(9);
    d.lastHeartbeatMs = row.number(10);
    return d;
}

}  // namespace

std::unique_ptr<AccountStore> AccountStore::open(const std::string& path, std::string& error) {
    if (path != ":memory:") {
        // The file holds password hashes and channel keys: only its owner may read it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open the database " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::close(fd);
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot use the database " + path + ": " + (message ? message : "unknown error");
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    return std::unique_ptr<AccountStore>(new AccountStore(db));
}

AccountStore::~AccountStore() { sqlite3_close(db_); }

AccountStore::AddUser AccountStore::addUser(const std::string& email, const std::string& displayName,
                                            const std::string& passwordHash) {
    std::lock_guard lock(mutex_);
    Statement insert(db_, "INSERT INTO users (email, display_name, password_hash) VALUES (?, ?, ?)");
    const int result = insert.bind(email).bind(displayName).bind(passwordHash).step();
    if (result == SQLITE_DONE) return AddUser::Added;
    return sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ? AddUser::Exists : AddUser::Failed;
}

std::optional<UserRecord> AccountStore::userByEmail(const std::string& email) {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT id, email, display_name, password_hash FROM users WHERE email = ?");
    if (query.bind(email).step() != SQLITE_ROW) return std::nullopt;
    return readUser(query);
}

std::optional<UserRecord> AccountStore::userById(int64_t id) {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT id, email, display_name, password_hash FROM users WHERE id = ?");
    if (query.bind(id).step() != SQLITE_ROW) return std::nullopt;
    return readUser(query);
}

bool AccountStore::addSession(const std::string& tokenHash, int64_t userId, int64_t expiresMs) {
    std::lock_guard lock(mutex_);
    return Statement(db_, "INSERT INTO sessions (token_hash, user_id, expires_ms) VALUES (?, ?, ?)")
        .bind(tokenHash)
        .bind(userId)
        .bind(expiresMs)
        .run();
}

std::optional<int64_t> AccountStore::sessionUser(const std::string& tokenHash, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT user_id FROM sessions WHERE token_hash = ? AND expires_ms > ?");
    if (query.bind(tokenHash).bind(nowMs).step() != SQLITE_ROW) return std::nullopt;
    return query.number(0);
}

void AccountStore::removeSession(const std::string& tokenHash) {
    std::lock_guard lock(mutex_);
    Statement(db_, "DELETE FROM sessions WHERE token_hash = ?").bind(tokenHash).run();
}

void AccountStore::removeExpiredSessions(int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Statement(db_, "DELETE FROM sessions WHERE expires_ms <= ?").bind(nowMs).run();
}

AccountStore::AddDevice AccountStore::addDevice(const DeviceRecord& d, size_t maxPerUser) {
    std::lock_guard lock(mutex_);
    // Counted under the same lock as the insert, so concurrent registrations cannot pass the cap together.
    Statement count(db_, "SELECT COUNT(*) FROM devices WHERE user_id = ?");
    if (count.bind(d.userId).step() != SQLITE_ROW) return AddDevice::Failed;
    if (static_cast<size_t>(count.number(0)) >= maxPerUser) return AddDevice::Full;
    const bool added = Statement(db_, std::string("INSERT INTO devices (") + kDeviceColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(d.id)
        .bind(d.userId)
        .bind(d.name)
        .bind(d.platform)
        .bind(d.credentialHash)
        .bind(d.channelName)
        .bind(d.channelPassword)
        .bind(d.channelDerived)
        .bind(d.apiKey)
        .bind(d.createdMs)
        .bind(d.lastHeartbeatMs)
        .run();
    return added ? AddDevice::Added : AddDevice::Failed;
}

std::vector<DeviceRecord> AccountStore::devices(const char* where, const std::string* text, const int64_t* number) {
    std::lock_guard lock(mutex_);
    Statement query(db_, std::string("SELECT ") + kDeviceColumns + " FROM devices " + where);
    if (text) query.bind(*text);
    if (number) query.bind(*number);
    std::vector<DeviceRecord> result;
    while (query.step() == SQLITE_ROW) result.push_back(readDevice(query));
    return result;
}

std::optional<DeviceRecord> AccountStore::device(const std::string& id) {
    auto found = devices("WHERE id = ?", &id, nullptr);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<DeviceRecord> AccountStore::devicesOf(int64_t userId) {
    return devices("WHERE user_id = ? ORDER BY name, id", nullptr, &userId);
}

std::vector<DeviceRecord> AccountStore::allDevices() { return devices("", nullptr, nullptr); }

bool AccountStore::removeDevice(const std::string& id, int64_t userId) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM devices WHERE id = ? AND user_id = ?");
    return remove.bind(id).bind(userId).run() && sqlite3_changes(db_) > 0;
}

void AccountStore::noteHeartbeat(const std::string& id, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Statement(db_, "UPDATE devices SET last_heartbeat_ms = ? WHERE id = ?").bind(nowMs).bind(id).run();
}

}  // namespace kavri_platform
