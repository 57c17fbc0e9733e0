/*
 * Talks to a server strictly from outside: requests go over a socket the caller owns, and resource
 * figures come from Linux's /proc. Nothing is kept between calls. CPU time is a running total
 * since the process began, so a caller samples before and after its measurement and subtracts.
 */
#pragma once
// What the channel benchmarks share: one JSON POST over a kept-alive connection, a server process's
// memory and CPU time, and percentiles.
#include "support/raw_connection.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavri_bench {

inline const std::string kChannelApi = "/messaging-platform/api/v1/messaging-service/";

// One POST over a kept-alive connection; the answer's body, or nothing on failure or timeout.
inline std::optional<nlohmann::json> post(kavri_host::testing::RawConnection& connection, const std::string& endpoint,
                                          const nlohmann::json& body,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::string text = body.dump();
    if (!connection.send("POST " + kChannelApi + endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text)) {
        return std::nullopt;
    }
    const std::string answer = connection.readResponse(timeout);
    const size_t start = answer.find("\r\n\r\n");
    // Only status 200 counts as success; a body that reports an error under 200 is still returned.
    if (!answer.starts_with("HTTP/1.1 200") || start == std::string::npos) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value, so it too ends as nullopt.
    auto parsed = nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

struct ProcessFigures {
    long rssKb = 0;
    long peakKb = 0;
    double cpuSeconds = 0;
};

inline ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the padding and stops before " kB".
        if (line.starts_with("VmRSS:")) figures.rssKb = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) figures.peakKb = std::stol(line.substr(6));
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name may itself hold spaces or parentheses, so fields are counted from the last
    // ')'; the first one read is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second
        // make 2.5 s.
        if (i == 14 || i == 15) ticks += std::stol(field);
    }
    figures.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return figures;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace kavri_bench
