#pragma once

#include "account_config.h"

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
    std::string webRoot;  // serves <webRoot>/viewer and <webRoot>/shared when set
    size_t maxBodyBytes = 1024 * 1024;
    int threads = 64;
    std::chrono::seconds sessionIdleTimeout{60};
    size_t backlogPerChannel = 1000;
    std::string databasePath;  // accounts and PCs; empty: in memory, forgotten at exit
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

std::string usageText();

}  // namespace kavri_platform
