#pragma once

#include "account_config.h"
#include "server_log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavri_platform {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    int port = 8480;  // 0: any free port
    std::string certFile;  // both set: HTTPS
    std::string keyFile;
    nlohmann::json iceServers = nlohmann::json::array();
    std::string turnSecret;  // read from --turn-secret-file; set: TURN entries get time-limited credentials
    std::chrono::seconds turnCredentialLifetime{86400};
    std::string webRoot;  // serves <webRoot>/viewer and <webRoot>/shared when set
    size_t maxBodyBytes = 1024 * 1024;
    int threads = 16;  // handler threads; connections themselves cost no thread
    size_t connectionsPerAddress = 64;
    // A request must arrive whole this long after its first byte (not on the command line; tests
    // shorten it).
    std::chrono::milliseconds requestDeadline{10000};
    // Plain HTTP on an address other hosts can reach sends passwords and tokens in clear: refused
    // unless asked for explicitly.
    bool allowPlainHttpOnLan = false;
    std::chrono::seconds sessionIdleTimeout{60};
    size_t backlogPerChannel = 1000;
    std::string redisUrl;  // set: channels live in this Redis, shared with other instances
    LogFormat logFormat = LogFormat::Text;
    std::string trustedProxy;  // the address of a reverse proxy whose X-Forwarded-For names the client
    std::string databasePath;  // accounts and PCs; empty: in memory, forgotten at exit
    std::string postgresUrl;   // set: accounts live in this PostgreSQL, shared with other instances
    std::string addUserEmail;  // set: create this account (password from standard input) and exit
    std::string addUserName;   // its display name; empty: the part of the e-mail address before "@"
    AccountConfig account;
};

// The outcome of reading the command line: options to run with, or a text to print and an exit code.
struct ParsedCommandLine {
    std::optional<ServerOptions> options;
    std::string text;  // help or error
    int exitCode = 0;
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// Whether only this machine can reach a listen address ("127.x.y.z", "::1", "localhost").
bool isLoopbackAddress(const std::string& address);

std::string usageText();

}  // namespace kavri_platform
