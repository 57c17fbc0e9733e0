#pragma once

#include <optional>
#include <string>

namespace kavri_host::platform {

// True when standard input is a terminal.
bool inputIsTerminal();
// Shows the prompt on standard error and reads one line from standard input, without echoing it when
// that is a terminal. Nothing at the end of input.
std::optional<std::string> readLine(const std::string& prompt, bool secret);

}  // namespace kavri_host::platform
