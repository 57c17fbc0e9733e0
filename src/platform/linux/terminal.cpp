/*
 * Asks whether standard input is a terminal and reads one line from it, with echo switched off
 * during the read for secrets.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace kavri_host::platform {

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> readLine(const std::string& prompt, bool secret) {
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool hide = secret && inputIsTerminal() && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // This runs before the end-of-input return, so echo comes back either way; the newline
    // replaces the one Enter did not show.
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace kavri_host::platform
