#pragma once

#include "sql_database.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kavri_platform {

// Connects to PostgreSQL (a libpq URL or key=value string) and brings its account tables to this
// server's schema version, however many servers start on it at once; nullptr with the reason in
// `error` (which never holds the password). Up to `connections` requests use it at once.
std::unique_ptr<SqlDatabase> openPostgresDatabase(const std::string& url, std::string& error, size_t connections = 8);

// The URL with its password replaced by "***", fit for messages and logs.
std::string redactedPostgresUrl(const std::string& url);

}  // namespace kavri_platform
