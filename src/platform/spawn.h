#pragma once

#include <string>
#include <vector>

namespace kavri_host::platform {

// Starts the program `argv[0]` (looked up in PATH) with exactly these arguments: no shell ever reads
// them. The child gets no descriptor of ours but /dev/null as input and our output and error, and
// is reaped in the background. 0 when started, else the errno.
int spawnDetached(const std::vector<std::string>& argv);

}  // namespace kavri_host::platform
