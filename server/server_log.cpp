/*
 * Turns each event into one line and hands it to a sink, by default the process log. In text form
 * only the message is printed; in JSON form the time, level and event name join it, followed by
 * the caller's fields.
 */
#include "server_log.h"

#include "app/log.h"

#include <chrono>
#include <ctime>

namespace kavri_platform {

ServerLog::ServerLog(LogFormat format, Sink sink, std::function<int64_t()> wallMs)
    : format_(format), sink_(std::move(sink)), wallMs_(std::move(wallMs)) {
    // Calling an empty std::function throws, so both callbacks get a default here and write()
    // needs no check.
    if (!sink_) sink_ = [](std::string_view line) { kavri_host::logLine(line); };
    if (!wallMs_) {
        wallMs_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

void ServerLog::write(LogLevel level, std::string_view event, std::string_view message,
                      const nlohmann::json& fields) const {
    if (format_ == LogFormat::Text) {
        sink_("platform: " + std::string(message));
        return;
    }
    // Indexed by the LogLevel value, so this order must match the enum.
    static constexpr const char* kLevels[] = {"info", "warning", "error"};
    nlohmann::ordered_json line{{"time", isoTimeUtc(wallMs_())},
                                {"level", kLevels[static_cast<int>(level)]},
                                {"event", std::string(event)},
                                {"message", std::string(message)}};
    for (const auto& [name, value] : fields.items()) {
        // A field named like one of the four fixed keys is dropped rather than replacing it.
        if (!line.contains(name)) line[name] = value;
    }
    // Outside text may hold bytes that are not UTF-8; the line stays one valid JSON object.
    sink_(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string isoTimeUtc(int64_t wallMs) {
    const std::time_t seconds = static_cast<std::time_t>(wallMs / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    // Pads to three digits: 61005 gives "1970-01-01T00:01:01.005Z".
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(wallMs % 1000));
    return std::string(text, n) + millis;
}

}  // namespace kavri_platform
