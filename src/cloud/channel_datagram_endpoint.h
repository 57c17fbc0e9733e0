#pragma once

#include <cstdint>
#include <string>

namespace zolta::messaging {

// Where the datagram path of the channel would go. The transport is inert on this platform: the
// endpoint is derived and kept, but no socket is ever opened.
struct ChannelDatagramEndpoint {
    std::string host = "localhost";
    int32_t port = 9999;
    int32_t socket = -1;
    int32_t state = 0;
};

// Host from the base URL, port from the base URL (9999 when absent or not above 0), then from
// MESSAGING_UDP_PORT (`udpPortVariable`, null when unset) when it is a decimal number from 1 to 65535.
ChannelDatagramEndpoint deriveDatagramEndpoint(const std::string& baseUrl, const char* udpPortVariable);

}  // namespace zolta::messaging
