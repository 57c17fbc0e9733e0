/*
 * Turns the argument list into a ServerOptions, or into a text to print with an exit code. A
 * single pass over the arguments checks each value on its own and stores it over the default;
 * rules that involve several options wait until the pass is done, because options may come in any
 * order. The first problem found ends the parse, so the caller sees one error at a time. Nothing
 * is opened or started here except the TURN secret file, which is read during the pass.
 */
#include "server_options.h"

#include "redis_connection.h"
#include "turn_credentials.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace kavri_platform {
namespace {

// True only when the whole text is a decimal number within low..high, both ends included.
// from_chars takes no leading space or plus sign, reports overflow as an error and stops at the
// first foreign character, so "80x" fails because ptr is short of end. The value is written before
// the range is tested, so callers may use it only after a true result.
bool parseNumber(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && ptr == end && value >= low && value <= high;
}

// The secret is the file's first line; an empty one would make credentials anyone can forge.
bool readSecretFile(const std::string& path, std::string& secret) {
    std::ifstream file(path);
    if (!file) return false;
    // getline removes the newline but leaves the carriage return of a file with Windows line ends,
    // which would become part of the key. Blanks at the end go too, while those at the start are
    // kept as part of the secret.
    std::getline(file, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) secret.pop_back();
    return !secret.empty();
}

// With no options set, the caller has only the text to print. Exit code 2 tells a usage error from
// the 0 that help returns.
ParsedCommandLine failure(const std::string& text) {
    return ParsedCommandLine{std::nullopt, "kavri-platform: " + text + "\nTry 'kavri-platform --help'.\n", 2};
}

}  // namespace

// Works on the text alone and resolves no names: apart from "localhost", a host name parses as
// neither address family and counts as reachable from outside, which makes parseCommandLine demand
// a certificate or the explicit opt-out.
bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The defaults and limits are written out by hand here. A change to a default in ServerOptions or
// AccountConfig, or to an option's name in parseCommandLine, has to be repeated in this text.
std::string usageText() {
    return "Usage: kavri-platform [options]\n"
           "The local platform server: the messaging channel service under\n"
           "/messaging-platform/api/v1/messaging-service, the account and device service under\n"
           "/messaging-platform/kavri-api/api (and, with --web-root, the viewer page).\n"
           "\n"
           "Options:\n"
           "  --listen ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)\n"
           "  --port N               TCP port, 0 for any free one (default 8480)\n"
           "  --cert FILE            TLS certificate (PEM); with --key the server speaks HTTPS only\n"
           "  --key FILE             TLS private key (PEM) of --cert\n"
           "  --ice-servers JSON     ICE servers handed to every agent on connect, a JSON array such as\n"
           "                         '[{\"urls\":[\"stun:192.168.1.5:3478\"]}]' (default: none)\n"
           "  --turn-secret-file F   the secret shared with the TURN relay (its static-auth-secret with\n"
           "                         use-auth-secret), first line of F: every turn: entry of --ice-servers\n"
           "                         without a username gets credentials valid for --turn-credential-lifetime\n"
           "  --turn-credential-lifetime S\n"
           "                         seconds such TURN credentials stay good (default 86400)\n"
           "  --web-root DIR         serve DIR/viewer at /messaging-platform/apps/kavri-host/viewer/ and\n"
           "                         DIR/shared at /messaging-platform/apps/kavri-host/shared/\n"
           "  --session-timeout S    seconds after which a session that makes no request ends (default 60)\n"
           "  --backlog N            ordinary messages kept per channel, oldest dropped first (default 1000)\n"
           "  --max-body BYTES       largest request body accepted (default 1048576)\n"
           "  --threads N            requests handled at once (default 16); open connections, idle or\n"
           "                         slow, hold none\n"
           "  --connections-per-address N\n"
           "                         open connections one client address may hold (default 64)\n"
           "  --allow-plain-http-on-lan\n"
           "                         listen on a non-loopback address without --cert (passwords and\n"
           "                         tokens then cross the network in clear)\n"
           "  --redis URL            keep the channels in Redis (redis://HOST:PORT[/DB] or unix:///SOCKET),\n"
           "                         shared by every instance given the same URL (default: in memory)\n"
           "  --log-format F         text (default) or json: one object per line with time, level, event\n"
           "  --trusted-proxy ADDR   a reverse proxy at ADDR names the client in X-Forwarded-For (last\n"
           "                         entry); limits per address then count the clients, not the proxy\n"
           "  --database FILE        SQLite file of the accounts and their PCs, created when missing\n"
           "                         (default: kept in memory and forgotten at exit)\n"
           "  --postgres URL         keep the accounts in PostgreSQL (postgresql://USER@HOST:PORT/DB), shared\n"
           "                         by every instance given the same URL; keep its password in ~/.pgpass\n"
           "                         or PGPASSWORD rather than in the URL, which the process list shows\n"
           "  --ticket-lifetime S    seconds an admission ticket handed to a viewer stays good (default 120)\n"
           "  --add-user EMAIL       create a local account in --database or --postgres with the password read from\n"
           "                         standard input, then exit\n"
           "  --name NAME            with --add-user: the account's display name (default: EMAIL before @)\n"
           "  --help                 show this text and exit\n";
}

// When an option is repeated the last value wins, since each branch overwrites the field. Only a
// result with options set means the server may run.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ServerOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help returns as soon as it is reached, so later arguments are not looked at and the
        // rules across options do not apply. A mistake before it is still reported first.
        if (arg == "--help" || arg == "-h") return ParsedCommandLine{std::nullopt, usageText(), 0};
        if (arg == "--allow-plain-http-on-lan") {
            options.allowPlainHttpOnLan = true;
            continue;
        }
        // A new option that takes a value needs an entry here and a branch below. Without the
        // entry it is refused as unknown; without the branch its value is read and silently
        // ignored. Flags without a value are handled above and must not be listed.
        static const std::vector<std::string> kTakeValue{"--listen",          "--port",    "--cert",
                                                         "--key",             "--ice-servers", "--web-root",
                                                         "--session-timeout", "--backlog", "--max-body",
                                                         "--threads",         "--database", "--add-user",
                                                         "--name",            "--ticket-lifetime",
                                                         "--connections-per-address", "--turn-secret-file",
                                                         "--turn-credential-lifetime", "--redis",
                                                         "--postgres",
                                                         "--log-format", "--trusted-proxy"};
        if (std::find(kTakeValue.begin(), kTakeValue.end(), arg) == kTakeValue.end()) {
            return failure((arg.starts_with("-") ? "unknown option " : "unknown argument ") + arg);
        }
        if (i + 1 >= args.size()) return failure("option " + arg + " needs a value");
        // Steps past the value so that the loop does not read it as an option. The next argument
        // is taken whatever it looks like, even when it begins with a dash.
        const std::string& value = args[++i];
        long long number = 0;
        if (arg == "--listen") {
            options.listenAddress = value;
        } else if (arg == "--port") {
            // The range is checked before the cast, so the narrowing to int cannot lose digits.
            // The other numeric options follow the same pattern.
            if (!parseNumber(value, 0, 65535, number)) return failure("--port takes a number from 0 to 65535");
            options.port = static_cast<int>(number);
        } else if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--ice-servers") {
            // With exceptions turned off, malformed JSON comes back as a discarded value and ends
            // in a usage error like other bad input. Only the outer array is checked here, not the
            // entries in it.
            nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_array()) return failure("--ice-servers takes a JSON array");
            options.iceServers = std::move(parsed);
        } else if (arg == "--turn-secret-file") {
            // The option names a file, so the secret itself stays out of the process list. The
            // error repeats the path and not the content.
            if (!readSecretFile(value, options.turnSecret)) {
                return failure("--turn-secret-file " + value + " cannot be read or holds no secret");
            }
        } else if (arg == "--turn-credential-lifetime") {
            // The upper limit is seven days: 7 * 86400 = 604800, the number the message gives.
            if (!parseNumber(value, 60, 7 * 86400, number)) {
                return failure("--turn-credential-lifetime takes 60 to 604800 seconds");
            }
            options.turnCredentialLifetime = std::chrono::seconds(number);
        } else if (arg == "--web-root") {
            options.webRoot = value;
        } else if (arg == "--session-timeout") {
            if (!parseNumber(value, 1, 86400, number)) return failure("--session-timeout takes 1 to 86400 seconds");
            options.sessionIdleTimeout = std::chrono::seconds(number);
        } else if (arg == "--backlog") {
            if (!parseNumber(value, 1, 1000000, number)) return failure("--backlog takes 1 to 1000000");
            options.backlogPerChannel = static_cast<size_t>(number);
        } else if (arg == "--max-body") {
            if (!parseNumber(value, 1024, 64LL * 1024 * 1024, number)) {
                return failure("--max-body takes 1024 to 67108864 bytes");
            }
            options.maxBodyBytes = static_cast<size_t>(number);
        } else if (arg == "--threads") {
            if (!parseNumber(value, 2, 1024, number)) return failure("--threads takes 2 to 1024");
            options.threads = static_cast<int>(number);
        } else if (arg == "--connections-per-address") {
            if (!parseNumber(value, 1, 100000, number)) return failure("--connections-per-address takes 1 to 100000");
            options.connectionsPerAddress = static_cast<size_t>(number);
        } else if (arg == "--redis") {
            // The parsed form is used only as a check and then dropped; the options carry the URL
            // as text.
            if (!parseRedisUrl(value)) return failure("--redis takes redis://HOST:PORT[/DB] or unix:///SOCKET");
            options.redisUrl = value;
        } else if (arg == "--postgres") {
            options.postgresUrl = value;
        } else if (arg == "--log-format") {
            if (value != "text" && value != "json") return failure("--log-format takes text or json");
            options.logFormat = value == "json" ? LogFormat::Json : LogFormat::Text;
        } else if (arg == "--trusted-proxy") {
            // An in6_addr is 16 bytes, enough for the 4 bytes inet_pton writes for IPv4, so one
            // buffer serves both attempts. Its content is not used, as the address is kept in the
            // spelling given.
            in6_addr any{};
            if (::inet_pton(AF_INET, value.c_str(), &any) != 1 && ::inet_pton(AF_INET6, value.c_str(), &any) != 1) {
                return failure("--trusted-proxy takes an IP address");
            }
            options.trustedProxy = value;
        } else if (arg == "--database") {
            options.databasePath = value;
        } else if (arg == "--add-user") {
            options.addUserEmail = value;
        } else if (arg == "--name") {
            options.addUserName = value;
        } else if (arg == "--ticket-lifetime") {
            if (!parseNumber(value, 1, 3600, number)) return failure("--ticket-lifetime takes 1 to 3600 seconds");
            options.account.ticketLifetime = std::chrono::seconds(number);
        }
    }
    // The two differ only when exactly one file is given. An empty value counts as not given, here
    // and in the checks below.
    if (options.certFile.empty() != options.keyFile.empty()) return failure("--cert and --key go together");
    if (options.certFile.empty() && !options.allowPlainHttpOnLan && !isLoopbackAddress(options.listenAddress)) {
        return failure("--listen " + options.listenAddress +
                       " reaches other machines: give --cert and --key (or --allow-plain-http-on-lan)");
    }
    // none_of is true for an empty array, so a secret given without --ice-servers is refused as
    // well, instead of being left with no entry to apply to.
    if (!options.turnSecret.empty() &&
        std::none_of(options.iceServers.begin(), options.iceServers.end(),
                     [](const nlohmann::json& server) { return isTurnServer(server); })) {
        return failure("--turn-secret-file needs a turn: entry in --ice-servers");
    }
    if (!options.databasePath.empty() && !options.postgresUrl.empty()) {
        return failure("--database and --postgres cannot go together");
    }
    // The in-memory store is forgotten at exit, and --add-user exits right after creating the
    // account, so without a lasting database the account would be lost at once.
    if (!options.addUserEmail.empty() && options.databasePath.empty() && options.postgresUrl.empty()) {
        return failure("--add-user needs --database or --postgres");
    }
    if (!options.addUserName.empty() && options.addUserEmail.empty()) return failure("--name goes with --add-user");
    return ParsedCommandLine{options, {}, 0};
}

}  // namespace kavri_platform
