// kavri-platform: the local platform server (messaging channel service, account service, viewer page).
#include "account_service.h"
#include "platform_server.h"
#include "redis_connection.h"
#include "server_options.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// --add-user: the password is the first line of standard input, so it never shows in the process list.
int addUser(const kavri_platform::ServerOptions& options) {
    std::string error;
    // A null store means it could not be opened; `error` then holds the reason.
    auto store = kavri_platform::AccountStore::openFor(options.postgresUrl, options.databasePath, error);
    if (!store) {
        std::fprintf(stderr, "kavri-platform: %s\n", error.c_str());
        return 1;
    }
    std::string password;
    // Typed at a terminal, the password is not echoed.
    termios saved{};
    // True only when the current settings were also saved, so the restore below has real values to
    // put back. Piped input skips the prompt and the echo handling.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fputs("Password: ", stderr);
        termios quiet = saved;
        // Clears the echo bit in a copy; the other terminal settings stay as they were, and
        // `saved` is left untouched for the restore.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed either, so the cursor still stands on the prompt line.
        std::fputs("\n", stderr);
    }
    // `getline` strips the line feed but leaves the carriage return of a CRLF line, which would
    // otherwise become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // An empty result means success; any other text is the reason for the refusal.
    error = kavri_platform::createAccount(*store, options.addUserEmail, options.addUserName, password,
                                          options.account.passwordIterations);
    if (!error.empty()) {
        std::fprintf(stderr, "kavri-platform: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavri-platform: added the account %s\n", kavri_platform::normalizeEmail(options.addUserEmail).c_str());
    return 0;
}

}  // namespace

// Exits with the parser's own code when there is nothing to run, 1 when starting fails and 0 after
// a normal stop.
int main(int argc, char** argv) {
    const kavri_platform::ParsedCommandLine parsed =
        kavri_platform::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        // Text that goes with exit code 0 is output the user asked for; with any other code it is
        // an error and must not mix with standard output.
        std::fputs(parsed.text.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    // Branches off before the server is built, so adding a user does not bind the port.
    if (!parsed.options->addUserEmail.empty()) return addUser(*parsed.options);
    const kavri_platform::ServerOptions& options = *parsed.options;
    // Only warns: the server still starts. Loopback addresses are exempt because their traffic
    // does not leave the machine.
    if (options.certFile.empty() && !kavri_platform::isLoopbackAddress(options.listenAddress)) {
        std::fprintf(stderr,
                     "kavri-platform: WARNING: plain HTTP on %s. Every password, sign-in token and channel key\n"
                     "kavri-platform: WARNING: crosses the network in clear, and phones refuse the viewer page\n"
                     "kavri-platform: WARNING: (no secure context). Use --cert and --key (make run-lan).\n",
                     options.listenAddress.c_str());
    }
    // Declared outside the `try` so the server outlives it; the handler covers the construction
    // alone.
    std::unique_ptr<kavri_platform::PlatformServer> created;
    try {
        created = std::make_unique<kavri_platform::PlatformServer>(options);
    } catch (const kavri_platform::RedisError& e) {
        std::fprintf(stderr, "kavri-platform: %s\n", e.what());
        return 1;
    }
    // A Redis connection that breaks mid-write must fail that request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    kavri_platform::PlatformServer& server = *created;
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "kavri-platform: %s\n", error.c_str());
        return 1;
    }
    server.log().info("listening", "listening on " + server.baseUrl(), {{"url", server.baseUrl()}});
    // Must come before `run`, which holds this thread until the server ends.
    server.shutdownOnTermination();
    server.run();
    server.log().info("stopped", "stopped");
    return 0;
}
