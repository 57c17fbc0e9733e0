/*
 * Turns the JSON list of ICE servers into checked settings for a peer. makeIceConfiguration()
 * passes each URL through parseIceServerUrl(), skips and logs those that fail, and falls back to a
 * default STUN server if none is left. Environment variables can replace that default and add
 * local addresses; both are read anew on each call.
 */
#include "session/ice_configuration.h"

#include "app/log.h"

#include <charconv>
#include <cstdlib>

#ifndef KAVRI_DEFAULT_STUN_SERVER
// Used when the build defines no other value; a non-empty KAVRI_STUN_SERVER takes precedence at
// run time.
#define KAVRI_DEFAULT_STUN_SERVER "stun:stun.l.google.com:19302"
#endif

namespace kavri_host {
namespace {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A URL as it may be logged: "user:secret@" before the host is cut to "…@".
std::string withoutCredentials(const std::string& url) {
    // Searching from the end cuts a password that itself contains "@" as a whole. For "turn:u:p@h"
    // the scheme ends at 5 and "turn:…@h" is logged.
    const auto at = url.rfind('@');
    if (at == std::string::npos) return forLog(url);
    const auto colon = url.find(':');
    std::size_t start = colon == std::string::npos ? 0 : colon + 1;
    if (url.compare(start, 2, "//") == 0) start += 2;
    // Without a scheme the first colon may follow the "@", as in "u@h:3478"; everything before the
    // "@" is then cut.
    if (start > at) start = 0;
    return forLog(url.substr(0, start)) + "\u2026" + forLog(url.substr(at));
}

}  // namespace

// Returns nothing and sets error when a part is malformed; on success error is left untouched. The
// query is split off first, then the port, so that the host can be checked alone.
std::optional<IceServer> parseIceServerUrl(const std::string& url, std::string& error) {
    IceServer server;
    const auto colon = url.find(':');
    if (colon == std::string::npos) {
        error = "missing scheme";
        return std::nullopt;
    }
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme == "stun" || scheme == "stuns") {
        server.kind = IceServer::Kind::Stun;
    } else if (scheme == "turn" || scheme == "turns") {
        server.kind = IceServer::Kind::Turn;
    } else {
        error = "unknown scheme " + scheme;
        return std::nullopt;
    }
    server.secure = scheme.back() == 's';
    // The standard ports, kept unless the URL names one: 5349 for the TLS schemes, 3478 for the
    // plain ones.
    server.port = server.secure ? 5349 : 3478;

    std::string rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.erase(0, 2);
    std::string query;
    if (const auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    // Credentials belong in the JSON members; a "user@" part in the URL is not supported.
    if (rest.find('@') != std::string::npos) {
        error = "credentials in the URL";
        return std::nullopt;
    }

    std::string portText;
    bool hasPort = false;
    // Brackets separate the colons of an IPv6 address from the one before the port: "[::1]:3478"
    // gives host "::1" and port text "3478".
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "unclosed IPv6 address";
            return std::nullopt;
        }
        server.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "bad address";
                return std::nullopt;
            }
            portText = after.substr(1);
            // Remembered apart from the text so that "host:" is refused as a bad port, while
            // "host" keeps the default.
            hasPort = true;
        }
    } else {
        const auto portColon = rest.rfind(':');
        if (portColon != std::string::npos) {
            if (rest.find(':') != portColon) {
                error = "IPv6 address without brackets";
                return std::nullopt;
            }
            portText = rest.substr(portColon + 1);
            hasPort = true;
            rest.erase(portColon);
        }
        server.host = rest;
    }
    if (server.host.empty()) {
        error = "missing host";
        return std::nullopt;
    }
    // A colon can only come from a bracketed address here, because the other branch has already
    // cut the host at its colon.
    for (char c : server.host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == '_' || c == ':';
        if (!allowed) {
            error = "bad host";
            return std::nullopt;
        }
    }
    if (hasPort) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The number must use up the whole text, so "80x" fails, as do "-1", an overflowing value,
        // 0 and 65536.
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
            value > 65535) {
            error = "bad port";
            return std::nullopt;
        }
        server.port = static_cast<uint16_t>(value);
    }

    if (!query.empty()) {
        const std::string q = lower(query);
        if (server.kind != IceServer::Kind::Turn || !q.starts_with("transport=")) {
            error = "unknown parameter " + query;
            return std::nullopt;
        }
        // Ten is the length of "transport=". "transport=TCP" yields "tcp"; a further parameter, as
        // in "transport=udp&x=1", becomes part of the value and is refused. A bare "?" counts as
        // no query.
        server.transport = q.substr(10);
        if (server.transport != "udp" && server.transport != "tcp") {
            error = "unknown transport " + server.transport;
            return std::nullopt;
        }
    }
    return server;
}

// One bad entry or URL never spoils the rest: it is skipped and the loop goes on.
IceConfiguration makeIceConfiguration(const nlohmann::json& iceServers, bool relayOnly) {
    IceConfiguration config;
    config.relayOnly = relayOnly;
    config.localAddresses = extraLocalAddresses();
    if (iceServers.is_array()) {
        for (const auto& entry : iceServers) {
            if (!entry.is_object()) continue;
            // A missing member and one that is not a string both read as empty.
            const auto text = [&](const char* name) {
                const auto it = entry.find(name);
                return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            const std::string username = text("username");
            const std::string credential = text("credential");
            std::vector<std::string> urls;
            // Accepts a single string or an array of strings, and passes over array elements of
            // other types.
            if (const auto it = entry.find("urls"); it != entry.end()) {
                if (it->is_string()) {
                    urls.push_back(it->get<std::string>());
                } else if (it->is_array()) {
                    for (const auto& url : *it)
                        if (url.is_string()) urls.push_back(url.get<std::string>());
                }
            }
            for (const auto& url : urls) {
                std::string error;
                auto server = parseIceServerUrl(url, error);
                if (!server) {
                    logLine("ice: skipping " + withoutCredentials(url) + " (" + forLog(error) + ")");
                    continue;
                }
                // Only TURN servers receive the entry's username and credential, even when the
                // same entry also lists STUN URLs.
                if (server->kind == IceServer::Kind::Turn) {
                    server->username = username;
                    server->credential = credential;
                }
                config.servers.push_back(std::move(*server));
            }
        }
    }
    // Also reached when servers were listed but all were skipped. If the default does not parse
    // either, the list stays empty.
    if (config.servers.empty()) {
        std::string error;
        if (auto server = parseIceServerUrl(defaultStunServer(), error)) {
            config.servers.push_back(std::move(*server));
        } else {
            logLine("ice: skipping " + withoutCredentials(defaultStunServer()) + " (" + error + ")");
        }
    }
    logLine("ice: " + std::to_string(config.servers.size()) + " server(s)" + (relayOnly ? ", relay only" : ""));
    return config;
}

std::string defaultStunServer() {
    const char* value = std::getenv("KAVRI_STUN_SERVER");
    // A variable set to an empty string counts as unset.
    return value != nullptr && value[0] != '\0' ? value : KAVRI_DEFAULT_STUN_SERVER;
}

std::vector<std::string> extraLocalAddresses() {
    std::vector<std::string> addresses;
    const char* value = std::getenv("KAVRI_ICE_LOCAL_ADDRESSES");
    if (value == nullptr) return addresses;
    std::string all = value;
    std::size_t start = 0;
    // Empty pieces are left out, so "a,,b" gives "a" and "b". Moving start past the end finishes
    // the loop after the last piece. Spaces around a comma are kept as part of the address.
    while (start <= all.size()) {
        auto end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) addresses.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return addresses;
}

}  // namespace kavri_host
