/*
 * Implements SqlDatabase on a single SQLite connection. Opening creates the file when needed and
 * applies the schema before the database is handed out. Each transaction then holds the mutex from
 * BEGIN to COMMIT or ROLLBACK and passes the object itself to the work as its session, whose
 * queries run as short-lived prepared statements. SQLite failures inside a transaction surface as
 * SqlError, while opening reports them through a text and a null result.
 */
#include "sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kavri_platform {
namespace {

// Every statement is idempotent, so files made by older versions gain what they lack.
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
CREATE TABLE IF NOT EXISTS tickets (
  seq INTEGER PRIMARY KEY,
  ticket_hash TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  agent TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_by_device ON tickets(device_id);
CREATE INDEX IF NOT EXISTS tickets_by_expiry ON tickets(expires_ms);
CREATE TABLE IF NOT EXISTS browser_sign_ins (
  ticket TEXT PRIMARY KEY,
  poll_secret_hash TEXT NOT NULL,
  user_code TEXT NOT NULL,
  expires_ms INTEGER NOT NULL,
  unopened_until_ms INTEGER NOT NULL,
  opened INTEGER NOT NULL DEFAULT 0,
  address TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  user_id INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sign_in_attempts (
  key TEXT PRIMARY KEY,
  attempts INTEGER NOT NULL,
  window_start_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sign_in_attempts_by_start ON sign_in_attempts(window_start_ms);
CREATE TABLE IF NOT EXISTS known_addresses (
  key TEXT PRIMARY KEY,
  until_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS known_addresses_by_until ON known_addresses(until_ms);
)sql";

// Owns one prepared statement for a single run: construct, bind each parameter in order, then call
// rows() once.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        // If this throws, the destructor does not run, but nothing leaks: SQLite leaves the
        // statement null when preparing fails. Only the first statement in the text is compiled,
        // so a query must hold just one.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) fail();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const SqlValue& value) {
        // SQLite numbers parameters from 1, so the counter goes up before it is used. One value
        // more than the SQL has places for gives a range error and throws.
        const int index = ++bound_;
        const int result =
            std::holds_alternative<int64_t>(value)
                ? sqlite3_bind_int64(statement_, index, std::get<int64_t>(value))
                : sqlite3_bind_text(statement_, index, std::get<std::string>(value).data(),
                                    static_cast<int>(std::get<std::string>(value).size()), SQLITE_TRANSIENT);
        if (result != SQLITE_OK) fail();
    }

    std::vector<SqlRow> rows() {
        std::vector<SqlRow> result;
        for (;;) {
            const int step = sqlite3_step(statement_);
            if (step == SQLITE_DONE) return result;
            if (step != SQLITE_ROW) fail();
            SqlRow row;
            for (int column = 0; column < sqlite3_column_count(statement_); ++column) {
                // The text must be fetched before its length, because the conversion to text can
                // change the byte count. An integer 42 arrives as "42", and NULL gives a null
                // pointer, which becomes an empty string. Using the length keeps zero bytes inside
                // a value.
                const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
                row.emplace_back(data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                                      : std::string());
            }
            result.push_back(std::move(row));
        }
    }

private:
    // Reads the connection's latest error, so it has to be called before any other SQLite call on
    // it. The exception copies the text, which lets the statement be finalized during unwinding.
    [[noreturn]] void fail() const { throw SqlError(sqlite3_errmsg(db_)); }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int bound_ = 0;
};

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite and must be freed before the throw, so it is copied first.
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw SqlError(text);
    }
}

// One connection behind one lock. A write transaction of SQLite holds the whole file, so lock()
// has nothing left to do.
class SqliteDatabase final : public SqlDatabase, private SqlSession {
public:
    // Takes over the connection and closes it in the destructor.
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    ~SqliteDatabase() override { sqlite3_close(db_); }

    void transaction(const std::function<bool(SqlSession&)>& work) override {
        // Held for the whole of the work, so threads take turns on the one connection. The mutex
        // is not recursive: the work must not start another transaction on this database.
        std::lock_guard lock(mutex_);
        // IMMEDIATE takes the write lock at once, so two servers on one file never both read a
        // count and then both insert.
        execute(db_, "BEGIN IMMEDIATE");
        bool commit = false;
        try {
            commit = work(*this);
        } catch (...) {
            execute(db_, "ROLLBACK");
            throw;
        }
        // A false result is an ordinary way to back out, so it undoes the changes without an
        // exception.
        if (!commit) return execute(db_, "ROLLBACK");
        try {
            execute(db_, "COMMIT");
        } catch (const SqlError&) {
            // A commit that failed leaves the transaction open, and the next BEGIN would fail with it.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            // The rollback's own result was ignored, so the caller gets the error of the commit.
            throw;
        }
    }

private:
    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        // The statement is finalized on return, so none is still open when the transaction ends.
        Statement statement(db_, sql);
        for (const SqlValue& value : params) statement.bind(value);
        return statement.rows();
    }
    void lock(const std::string&) override {}

    std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace

std::unique_ptr<SqlDatabase> openSqliteDatabase(const std::string& path, std::string& error) {
    // SQLite treats this name as a private in-memory database, whereas open() would create a real
    // file called that.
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
    // SQLite usually returns a handle even when opening fails. It carries the error text and still
    // has to be closed; closing a null one does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to five seconds for another process to let go of the file before reporting it busy.
    // Set before the schema runs, since that may need the lock too.
    sqlite3_busy_timeout(db, 5000);
    try {
        // Needed on each open, not just for a new file: foreign key enforcement is a setting of
        // the connection, and the cascading deletes depend on it.
        execute(db, kSchema);
    } catch (const SqlError& e) {
        error = "cannot use the database " + path + ": " + e.what();
        sqlite3_close(db);
        return nullptr;
    }
    return std::make_unique<SqliteDatabase>(db);
}

}  // namespace kavri_platform
