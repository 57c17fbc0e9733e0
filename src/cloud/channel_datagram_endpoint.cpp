/*
 * Splits the base URL with a regular expression to get host and port, then lets a valid port
 * variable replace the port. Text that does not match leaves the struct's default host and port in
 * place.
 */
#include "cloud/channel_datagram_endpoint.h"

#include <charconv>
#include <regex>

namespace zolta::messaging {
namespace {

constexpr int32_t kDefaultPort = 9999;

// A whole decimal number, or -1 for anything else (empty, signs, trailing text, overflow).
int64_t parseDecimal(const std::string& text) {
    int64_t value = -1;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end) return -1;
    return value;
}

}  // namespace

ChannelDatagramEndpoint deriveDatagramEndpoint(const std::string& baseUrl, const char* udpPortVariable) {
    ChannelDatagramEndpoint endpoint;
    // Group 2 is the host and group 4 the port digits: "host:8443/x" gives 8443, while "host/x"
    // gives 9999. The scheme has no influence on the port.
    static const std::regex pattern(R"(^(https?://)?([^:/]+)(:(\d+))?(/.*)?$)");
    std::smatch match;
    if (std::regex_match(baseUrl, match, pattern)) {
        if (match[2].length() > 0) endpoint.host = match[2].str();
        const int64_t port = match[4].matched ? parseDecimal(match[4].str()) : -1;
        endpoint.port = port > 0 && port <= 65535 ? static_cast<int32_t>(port) : kDefaultPort;
    }
    if (udpPortVariable != nullptr && udpPortVariable[0] != '\0') {
        const int64_t port = parseDecimal(udpPortVariable);
        // An unusable value such as "70000" keeps the port chosen above.
        if (port >= 1 && port <= 65535) endpoint.port = static_cast<int32_t>(port);
    }
    return endpoint;
}

}  // namespace zolta::messaging
