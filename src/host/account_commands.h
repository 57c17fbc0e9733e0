#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavri_host {

// `--link`, `--unlink` and `--status` from the command line, for PCs without a tray: the exit code,
// or nothing when the arguments name none of them.
std::optional<int> runAccountCommand(const std::vector<std::string>& arguments);

}  // namespace kavri_host
