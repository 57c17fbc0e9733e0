#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavri_platform {

enum class LogLevel { Info, Warning, Error };

enum class LogFormat {
    Text,  // "platform: <message>", for a person at a terminal
    Json,  // one object per line: time (UTC, ISO 8601), level, event, message and the event's fields
};

// The server's log, one line per event. Its callers pass no secrets: requests carry session ids,
// passwords, tokens, keys and tickets, so no request is logged, and outside texts go through forLog.
class ServerLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Lines go to the process's log (standard output) unless a sink is given.
    explicit ServerLog(LogFormat format = LogFormat::Text, Sink sink = {}, std::function<int64_t()> wallMs = {});

    void write(LogLevel level, std::string_view event, std::string_view message,
               const nlohmann::json& fields = nlohmann::json::object()) const;
    void info(std::string_view event, std::string_view message, const nlohmann::json& fields = nlohmann::json::object()) const {
        write(LogLevel::Info, event, message, fields);
    }
    void warning(std::string_view event, std::string_view message,
                 const nlohmann::json& fields = nlohmann::json::object()) const {
        write(LogLevel::Warning, event, message, fields);
    }

private:
    LogFormat format_;
    Sink sink_;
    std::function<int64_t()> wallMs_;
};

// "2026-12-15T01:02:03.456Z".
std::string isoTimeUtc(int64_t wallMs);

}  // namespace kavri_platform
