#pragma once

#include "sql_database.h"

#include <memory>
#include <string>

namespace kavri_platform {

// Opens (creating when missing, mode 0600) an SQLite account database with its tables, or an
// in-memory one for ":memory:"; nullptr with the reason in `error`.
std::unique_ptr<SqlDatabase> openSqliteDatabase(const std::string& path, std::string& error);

}  // namespace kavri_platform
