#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kavri_platform {

using SqlValue = std::variant<int64_t, std::string>;
using SqlRow = std::vector<std::string>;  // each column as text; NULL reads as empty

struct SqlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One connection inside one transaction. Queries name their parameters `?`, bound in order and never
// spliced into the SQL text. The SQL used here is the dialect SQLite and PostgreSQL share.
class SqlSession {
public:
    virtual ~SqlSession() = default;
    // The rows a statement answers (RETURNING included). Throws SqlError.
    virtual std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
    // Holds back every other transaction that locks the same name until this one ends, on this server
    // and on every other server using the same database.
    virtual void lock(const std::string& name) = 0;
};

// A database of accounts: SQLite for one server, PostgreSQL for several sharing it.
class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    // Runs `work` in one transaction: committed when it returns true, rolled back when it returns
    // false or throws. Throws SqlError when the database fails.
    virtual void transaction(const std::function<bool(SqlSession&)>& work) = 0;
};

}  // namespace kavri_platform
