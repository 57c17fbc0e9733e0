/*
 * Scans /proc for live direct children of the calling process that carry the WebKit page process
 * name, and returns their process ids.
 */
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kavri_host::testing {

// The WebKit page processes this process started and that still run.
inline std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // the later fields are read from the last ')'. "812 (WebKitWebProces) S 640" gives state S
        // and parent 640.
        const auto close = text.rfind(')');
        // Linux cuts this name to 15 characters, hence the missing last "s". A process that ended
        // during the scan leaves the text empty and is skipped here too.
        if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        // A zombie has already exited and only waits to be reaped, so it does not count as
        // running.
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() && state != 'Z')
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

}  // namespace kavri_host::testing
