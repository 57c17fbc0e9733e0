/*
 * Turns the store's operations into SQL, run through the database in db_, which is the only state
 * the methods share. A method hands its statements as a lambda to must or run, and the readers at
 * the top turn the text cells of the answered rows into records. Where a check and a write belong
 * together, they are one statement with RETURNING or follow a named lock in the same transaction.
 * A browser sign-in goes through addBrowserSignIn, openBrowserSignIn, confirmBrowserSignIn and
 * takeDecidedBrowserSignIn in that order. An attempt counted by reserveAttempts can later be taken
 * back by releaseAttempt or wiped by clearAttempts.
 */
#include "account_store.h"

#include "postgres_database.h"
#include "sqlite_database.h"

#include <algorithm>
#include <charconv>

namespace kavri_platform {
namespace {

// The order is shared by readDevice, which reads cells by position, and by the values in
// addDevice. A new column needs a change in both, and one more placeholder in the insert.
constexpr const char* kDeviceColumns =
    "id, user_id, name, platform, credential_hash, channel_name, channel_password, channel_derived, api_key, "
    "created_ms, last_heartbeat_ms";
// Cell positions for readSignIn and the order of the values in addBrowserSignIn; all three have to
// change together.
constexpr const char* kSignInColumns =
    "ticket, poll_secret_hash, user_code, expires_ms, unopened_until_ms, opened, address, state, user_id";

// Text that does not start with a number, an empty cell included, gives 0, as does a value too
// large for 64 bits, because from_chars then leaves value untouched. No error is reported, so 0
// has to be a harmless reading for a column.
int64_t number(const std::string& text) {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Expects the cells in the order id, email, display_name, password_hash, as both user lookups
// select them.
UserRecord readUser(const SqlRow& row) { return UserRecord{number(row[0]), row[1], row[2], row[3]}; }

// Fills the record by position, so the members of DeviceRecord have to stay in the order of
// kDeviceColumns as well.
DeviceRecord readDevice(const SqlRow& row) {
    return DeviceRecord{row[0], number(row[1]), row[2], row[3], row[4], row[5],
                        row[6], row[7],         row[8], number(row[9]), number(row[10])};
}

// These words are what the state column holds. The SQL further down and readSignIn spell them out
// again, so renaming one here alone would leave sign-ins that no statement matches.
const char* stateName(BrowserSignInRecord::State state) {
    switch (state) {
        case BrowserSignInRecord::State::Pending: return "pending";
        case BrowserSignInRecord::State::Confirmed: return "confirmed";
        case BrowserSignInRecord::State::Denied: return "denied";
    }
    // Reached only by a value outside the enum; the switch covers the named states.
    return "pending";
}

BrowserSignInRecord readSignIn(const SqlRow& row) {
    BrowserSignInRecord r;
    r.ticket = row[0];
    r.pollSecretHash = row[1];
    r.userCode = row[2];
    r.expiresMs = number(row[3]);
    r.unopenedUntilMs = number(row[4]);
    r.opened = number(row[5]) != 0;
    r.address = row[6];
    // A word that is neither of the two decisions reads as Pending, so an unknown state never
    // counts as a confirmation.
    r.state = row[7] == "confirmed" ? BrowserSignInRecord::State::Confirmed
              : row[7] == "denied"  ? BrowserSignInRecord::State::Denied
                                    : BrowserSignInRecord::State::Pending;
    r.userId = number(row[8]);
    return r;
}

// For statements that answer one number in their first cell, such as COUNT(*). It takes the
// caller's session so that the count is made inside the same transaction, and under the same lock,
// as the write that depends on it.
int64_t count(SqlSession& session, const std::string& sql, const std::vector<SqlValue>& params) {
    const auto rows = session.query(sql, params);
    return rows.empty() ? 0 : number(rows.front().front());
}

}  // namespace

std::unique_ptr<AccountStore> AccountStore::open(const std::string& path, std::string& error) {
    auto db = openSqliteDatabase(path, error);
    return db ? std::make_unique<AccountStore>(std::move(db)) : nullptr;
}

std::unique_ptr<AccountStore> AccountStore::openPostgres(const std::string& url, std::string& error) {
    auto db = openPostgresDatabase(url, error);
    return db ? std::make_unique<AccountStore>(std::move(db)) : nullptr;
}

std::unique_ptr<AccountStore> AccountStore::openFor(const std::string& postgresUrl, const std::string& databasePath,
                                                   std::string& error) {
    if (!postgresUrl.empty()) return openPostgres(postgresUrl, error);
    return open(databasePath.empty() ? ":memory:" : databasePath, error);
}

// An SqlError passes through to the caller, so false here means only that work itself answered
// false. Lookups answer true even when they find no row and report the result through a captured
// variable.
bool AccountStore::must(const std::function<bool(SqlSession&)>& work) {
    bool done = false;
    db_->transaction([&](SqlSession& session) { return done = work(session); });
    return done;
}

bool AccountStore::run(const std::function<bool(SqlSession&)>& work) {
    bool done = false;
    try {
        db_->transaction([&](SqlSession& session) { return done = work(session); });
    } catch (const SqlError&) {
        // Answers false rather than done, which may already be true when the transaction throws
        // after work has finished.
        return false;
    }
    return done;
}

AccountStore::AddUser AccountStore::addUser(const std::string& email, const std::string& displayName,
                                            const std::string& passwordHash) {
    bool added = false;
    const bool ok = run([&](SqlSession& s) {
        // An address already in the table inserts nothing and returns no row, so an empty result
        // means that it exists. The unique column decides this, which leaves no gap between a
        // check and the insert for a second registration.
        added = !s.query("INSERT INTO users (email, display_name, password_hash) VALUES (?, ?, ?) "
                         "ON CONFLICT (email) DO NOTHING RETURNING id",
                         {email, displayName, passwordHash})
                     .empty();
        // True for an existing address too: added carries that outcome, and ok stays free to mean
        // that the database failed.
        return true;
    });
    return !ok ? AddUser::Failed : added ? AddUser::Added : AddUser::Exists;
}

std::optional<UserRecord> AccountStore::userByEmail(const std::string& email) {
    std::optional<UserRecord> user;
    must([&](SqlSession& s) {
        // Nothing here folds case, so the address has to arrive in the lower-case form that is
        // stored.
        const auto rows = s.query("SELECT id, email, display_name, password_hash FROM users WHERE email = ?", {email});
        if (!rows.empty()) user = readUser(rows.front());
        return true;
    });
    return user;
}

std::optional<UserRecord> AccountStore::userById(int64_t id) {
    std::optional<UserRecord> user;
    must([&](SqlSession& s) {
        const auto rows = s.query("SELECT id, email, display_name, password_hash FROM users WHERE id = ?", {id});
        if (!rows.empty()) user = readUser(rows.front());
        return true;
    });
    return user;
}

bool AccountStore::addSession(const std::string& tokenHash, int64_t userId, int64_t expiresMs) {
    return run([&](SqlSession& s) {
        s.query("INSERT INTO sessions (token_hash, user_id, expires_ms) VALUES (?, ?, ?)", {tokenHash, userId, expiresMs});
        return true;
    });
}

std::optional<int64_t> AccountStore::sessionUser(const std::string& tokenHash, int64_t nowMs) {
    std::optional<int64_t> user;
    must([&](SqlSession& s) {
        // A session ends at exactly expires_ms: with 5000 stored it is found at 4999 and no longer
        // at 5000. removeExpiredSessions uses the opposite comparison, so it never deletes a
        // session that this lookup would still accept.
        const auto rows = s.query("SELECT user_id FROM sessions WHERE token_hash = ? AND expires_ms > ?", {tokenHash, nowMs});
        if (!rows.empty()) user = number(rows.front().front());
        return true;
    });
    return user;
}

void AccountStore::removeSession(const std::string& tokenHash) {
    run([&](SqlSession& s) {
        s.query("DELETE FROM sessions WHERE token_hash = ?", {tokenHash});
        return true;
    });
}

void AccountStore::removeExpiredSessions(int64_t nowMs) {
    run([&](SqlSession& s) {
        s.query("DELETE FROM sessions WHERE expires_ms <= ?", {nowMs});
        return true;
    });
}

AccountStore::AddDevice AccountStore::addDevice(const DeviceRecord& d, size_t maxPerUser) {
    bool full = false;
    const bool added = run([&](SqlSession& s) {
        // Counted and inserted under one lock, so concurrent registrations cannot pass the cap together.
        s.lock("devices-of-" + std::to_string(d.userId));
        // With a cap of 10, a user with 9 devices gets the tenth, and one with 10 is refused. full
        // outlives the lambda because run answers false both for this refusal and for a failure.
        full = static_cast<size_t>(count(s, "SELECT COUNT(*) FROM devices WHERE user_id = ?", {d.userId})) >= maxPerUser;
        if (full) return false;
        // An id that is already taken returns no row, which ends as Failed and leaves the existing
        // device unchanged.
        return !s.query(std::string("INSERT INTO devices (") + kDeviceColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING RETURNING id",
                        {d.id, d.userId, d.name, d.platform, d.credentialHash, d.channelName, d.channelPassword,
                         d.channelDerived, d.apiKey, d.createdMs, d.lastHeartbeatMs})
                    .empty();
    });
    return added ? AddDevice::Added : full ? AddDevice::Full : AddDevice::Failed;
}

// The where text becomes part of the SQL as it stands, so it has to be a fixed clause from this
// class; values belong in params.
std::vector<DeviceRecord> AccountStore::devices(const std::string& where, const std::vector<SqlValue>& params) {
    std::vector<DeviceRecord> result;
    must([&](SqlSession& s) {
        for (const SqlRow& row : s.query(std::string("SELECT ") + kDeviceColumns + " FROM devices " + where, params)) {
            result.push_back(readDevice(row));
        }
        return true;
    });
    return result;
}

std::optional<DeviceRecord> AccountStore::device(const std::string& id) {
    auto found = devices("WHERE id = ?", {id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<DeviceRecord> AccountStore::devicesOf(int64_t userId) {
    // The id settles the order of devices with the same name, so the list does not change between
    // calls.
    return devices("WHERE user_id = ? ORDER BY name, id", {userId});
}

std::vector<DeviceRecord> AccountStore::allDevices() { return devices("", {}); }

bool AccountStore::removeDevice(const std::string& id, int64_t userId) {
    return run([&](SqlSession& s) {
        // The owner is part of the condition, so another user's device and an unknown id both give
        // false, as does a database failure.
        return !s.query("DELETE FROM devices WHERE id = ? AND user_id = ? RETURNING id", {id, userId}).empty();
    });
}

// A failed write is dropped, leaving the older time in place; an id that is not stored changes
// nothing.
void AccountStore::noteHeartbeat(const std::string& id, int64_t nowMs) {
    run([&](SqlSession& s) {
        s.query("UPDATE devices SET last_heartbeat_ms = ? WHERE id = ?", {nowMs, id});
        return true;
    });
}

bool AccountStore::addTicket(const TicketRecord& t, size_t maxPerDevice, int64_t nowMs) {
    return run([&](SqlSession& s) {
        // One lock per device: tickets for the same PC are added and trimmed one after another,
        // while those for other PCs use other lock names.
        s.lock("tickets-of-" + t.deviceId);
        s.query("DELETE FROM tickets WHERE expires_ms <= ?", {nowMs});
        s.query("INSERT INTO tickets (ticket_hash, device_id, user_id, expires_ms, agent) VALUES (?, ?, ?, ?, ?)",
                {t.hash, t.deviceId, t.userId, t.expiresMs, t.agent});
        // Runs after the insert so that the new ticket counts towards the cap. With maxPerDevice 3
        // and seq values 4, 5, 7 and 9, the subquery keeps 9, 7 and 5, and 4 is deleted.
        s.query("DELETE FROM tickets WHERE device_id = ? AND seq NOT IN "
                "(SELECT seq FROM tickets WHERE device_id = ? ORDER BY seq DESC LIMIT ?)",
                {t.deviceId, t.deviceId, static_cast<int64_t>(maxPerDevice)});
        return true;
    });
}

std::optional<TicketRecord> AccountStore::takeTicket(const std::string& deviceId, const std::string& hash) {
    std::optional<TicketRecord> taken;
    must([&](SqlSession& s) {
        // One statement finds and removes it, so of two servers asked at once only one gets it.
        const auto rows = s.query("DELETE FROM tickets WHERE device_id = ? AND ticket_hash = ? "
                                  "RETURNING user_id, expires_ms, agent",
                                  {deviceId, hash});
        // Hash and device come from the arguments, since the condition already matched them. The
        // expiry is handed back for the caller to judge.
        if (!rows.empty()) taken = TicketRecord{hash, deviceId, number(rows[0][0]), number(rows[0][1]), rows[0][2]};
        return true;
    });
    return taken;
}

AccountStore::AddSignIn AccountStore::addBrowserSignIn(const BrowserSignInRecord& r, size_t perAddress, size_t total,
                                                       int64_t nowMs) {
    AddSignIn outcome = AddSignIn::Failed;
    const bool ok = run([&](SqlSession& s) {
        // A single lock for all sign-ins, because the total is counted over the whole table and
        // not just for one address.
        s.lock("browser-sign-ins");
        // The same rule as BrowserSignInRecord::expired, applied before counting so that ended
        // sign-ins take up no place under either cap.
        s.query("DELETE FROM browser_sign_ins WHERE expires_ms <= ? OR (opened = 0 AND unopened_until_ms <= ?)",
                {nowMs, nowMs});
        // The address's own cap is tested first, so a client over it is told so even when the
        // total is reached too. With perAddress 3, two waiting sign-ins allow another and three do
        // not.
        if (static_cast<size_t>(count(s, "SELECT COUNT(*) FROM browser_sign_ins WHERE address = ?", {r.address})) >=
            perAddress) {
            outcome = AddSignIn::TooManyFromAddress;
        } else if (static_cast<size_t>(count(s, "SELECT COUNT(*) FROM browser_sign_ins", {})) >= total) {
            outcome = AddSignIn::TooMany;
        } else {
            s.query(std::string("INSERT INTO browser_sign_ins (") + kSignInColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {r.ticket, r.pollSecretHash, r.userCode, r.expiresMs, r.unopenedUntilMs, int64_t{r.opened},
                     r.address, std::string(stateName(r.state)), r.userId});
            outcome = AddSignIn::Added;
        }
        return true;  // the expired ones stay dropped whatever the outcome
    });
    // outcome may already say Added when the transaction fails, so ok has the last word.
    return ok ? outcome : AddSignIn::Failed;
}

// A plain read that also finds sign-ins past their time; the record's expired tells them apart.
std::optional<BrowserSignInRecord> AccountStore::browserSignIn(const std::string& ticket) {
    std::optional<BrowserSignInRecord> found;
    must([&](SqlSession& s) {
        const auto rows =
            s.query(std::string("SELECT ") + kSignInColumns + " FROM browser_sign_ins WHERE ticket = ?", {ticket});
        if (!rows.empty()) found = readSignIn(rows.front());
        return true;
    });
    return found;
}

std::optional<std::string> AccountStore::openBrowserSignIn(const std::string& ticket, bool deny, int64_t nowMs) {
    std::optional<std::string> code;
    must([&](SqlSession& s) {
        // Check and change are one statement, so a sign-in decided or ended meanwhile is not
        // touched and gives no code. Once opened is 1 the shorter unopened limit stops applying:
        // with limits of 1000 unopened and 9000 overall, a page first opened at 900 can be loaded
        // again at 5000, but a first opening at 1000 fails.
        const auto rows = s.query(
            "UPDATE browser_sign_ins SET opened = 1, state = CASE WHEN ? = 1 THEN 'denied' ELSE state END "
            "WHERE ticket = ? AND state = 'pending' AND expires_ms > ? AND (opened = 1 OR unopened_until_ms > ?) "
            "RETURNING user_code",
            {int64_t{deny}, ticket, nowMs, nowMs});
        if (!rows.empty()) code = rows.front().front();
        return true;
    });
    return code;
}

bool AccountStore::confirmBrowserSignIn(const std::string& ticket, int64_t userId) {
    return must([&](SqlSession& s) {
        // Only a pending row changes, so the first decision stands: confirming after a denial, or
        // a second time, gives false and leaves user_id as it was.
        return !s.query("UPDATE browser_sign_ins SET state = 'confirmed', user_id = ? "
                        "WHERE ticket = ? AND state = 'pending' RETURNING ticket",
                        {userId, ticket})
                    .empty();
    });
}

std::optional<BrowserSignInRecord> AccountStore::takeDecidedBrowserSignIn(const std::string& ticket) {
    std::optional<BrowserSignInRecord> taken;
    must([&](SqlSession& s) {
        // A pending sign-in stays in place and gives nothing, so the app can go on polling.
        // Deleting and reading in one statement keeps two polls from both receiving the decision.
        const auto rows = s.query(std::string("DELETE FROM browser_sign_ins WHERE ticket = ? AND state <> 'pending' "
                                              "RETURNING ") + kSignInColumns,
                                  {ticket});
        if (!rows.empty()) taken = readSignIn(rows.front());
        return true;
    });
    return taken;
}

void AccountStore::removeBrowserSignIn(const std::string& ticket) {
    run([&](SqlSession& s) {
        s.query("DELETE FROM browser_sign_ins WHERE ticket = ?", {ticket});
        return true;
    });
}

AccountStore::Reserve AccountStore::reserveAttempts(const std::vector<AttemptLimit>& keys, int64_t nowMs, int64_t windowMs) {
    // Rows are taken in one order by every server, so two reservations never wait for each other in a ring.
    std::vector<AttemptLimit> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // Pruned in a transaction of its own: rows it locks in no set order are free again before the
    // counting below takes any.
    run([&](SqlSession& s) {
        s.query("DELETE FROM sign_in_attempts WHERE window_start_ms <= ?", {nowMs - windowMs});
        return true;
    });
    const int64_t windowEnd = nowMs - windowMs;  // a window that began then or earlier has passed
    bool blocked = false;
    const bool counted = run([&](SqlSession& s) {
        for (const AttemptLimit& limit : sorted) {
            // One statement checks and counts, so attempts at once on several servers cannot all pass.
            const auto rows = s.query(
                "INSERT INTO sign_in_attempts (key, attempts, window_start_ms) VALUES (?, 1, ?) "
                "ON CONFLICT (key) DO UPDATE SET "
                "attempts = CASE WHEN sign_in_attempts.attempts <= 0 OR sign_in_attempts.window_start_ms <= ? "
                "THEN 1 ELSE sign_in_attempts.attempts + 1 END, "
                "window_start_ms = CASE WHEN sign_in_attempts.attempts <= 0 OR sign_in_attempts.window_start_ms <= ? "
                "THEN excluded.window_start_ms ELSE sign_in_attempts.window_start_ms END "
                "WHERE sign_in_attempts.attempts < ? OR sign_in_attempts.window_start_ms <= ? RETURNING attempts",
                {limit.key, nowMs, windowEnd, windowEnd, static_cast<int64_t>(limit.limit), windowEnd});
            if (rows.empty()) {
                blocked = true;
                // Answering false gives up the whole transaction, so the keys counted earlier in
                // this loop are not charged for a blocked attempt.
                return false;
            }
        }
        return true;
    });
    // blocked is set only by a refusal at a limit, which separates it from a database failure.
    return counted ? Reserve::Counted : blocked ? Reserve::Blocked : Reserve::Failed;
}

void AccountStore::releaseAttempt(const std::string& key) {
    run([&](SqlSession& s) {
        // The window keeps its start, so 3 attempts become 2 in the same window. A count that
        // falls from 1 to 0 is deleted next, and the following attempt opens a new window. A key
        // without a row is left alone by both statements.
        s.query("UPDATE sign_in_attempts SET attempts = attempts - 1 WHERE key = ?", {key});
        s.query("DELETE FROM sign_in_attempts WHERE key = ? AND attempts <= 0", {key});
        return true;
    });
}

void AccountStore::clearAttempts(const std::string& key) {
    run([&](SqlSession& s) {
        s.query("DELETE FROM sign_in_attempts WHERE key = ?", {key});
        return true;
    });
}

bool AccountStore::knownAddress(const std::string& key, int64_t nowMs) {
    return must([&](SqlSession& s) {
        // An entry ends at exactly until_ms, matching the deletion in rememberAddress.
        return !s.query("SELECT 1 FROM known_addresses WHERE key = ? AND until_ms > ?", {key, nowMs}).empty();
    });
}

void AccountStore::rememberAddress(const std::string& key, int64_t untilMs, int64_t nowMs, size_t maxKept) {
    run([&](SqlSession& s) {
        s.lock("known-addresses");
        s.query("DELETE FROM known_addresses WHERE until_ms <= ?", {nowMs});
        // A known address is given the new end time instead of a second row, so repeated sign-ins
        // do not use up the cap.
        s.query("INSERT INTO known_addresses (key, until_ms) VALUES (?, ?) "
                "ON CONFLICT (key) DO UPDATE SET until_ms = excluded.until_ms",
                {key, untilMs});
        // Counted after the insert. With maxKept 2 and end times 100, 200 and 300, the entry
        // ending at 100 goes, even if it is the one just added; the key decides between equal
        // times.
        if (static_cast<size_t>(count(s, "SELECT COUNT(*) FROM known_addresses", {})) > maxKept) {
            s.query("DELETE FROM known_addresses WHERE key NOT IN "
                    "(SELECT key FROM known_addresses ORDER BY until_ms DESC, key LIMIT ?)",
                    {static_cast<int64_t>(maxKept)});
        }
        return true;
    });
}

}  // namespace kavri_platform
