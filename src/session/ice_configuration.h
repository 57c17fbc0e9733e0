#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavri_host {

struct IceServer {
    enum class Kind { Stun, Turn };
    Kind kind = Kind::Stun;
    bool secure = false;  // stuns: / turns:
    std::string host;
    uint16_t port = 3478;
    std::string transport;  // "udp", "tcp" or empty (TURN only)
    std::string username;
    std::string credential;

    bool operator==(const IceServer&) const = default;
};

struct IceConfiguration {
    std::vector<IceServer> servers;
    bool relayOnly = false;
    // Extra local addresses for candidates; libnice leaves loopback out unless told.
    std::vector<std::string> localAddresses;
};

// Parses one ICE server URL ("stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", also
// "stuns:", "turns:" and the "scheme://" spelling; IPv6 hosts in brackets). On failure returns
// nothing and sets the error text.
std::optional<IceServer> parseIceServerUrl(const std::string& url, std::string& error);

// The peer configuration of one run from the join answer's "iceServers" array. Logs the skipped URLs
// and the "ice: " summary line.
IceConfiguration makeIceConfiguration(const nlohmann::json& iceServers, bool relayOnly);

// The public STUN server used when the channel names none. Built in at compile time
// (KAVRI_STUN_SERVER), overridable by the environment variable of the same name.
std::string defaultStunServer();

// Loopback addresses to offer as candidates, from the environment variable KAVRI_ICE_LOCAL_ADDRESSES
// (comma separated); for machines whose only network is loopback, such as the test namespace.
std::vector<std::string> extraLocalAddresses();

}  // namespace kavri_host
