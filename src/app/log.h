#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kavri_host {

// One log: every line goes to standard output and, with a "%H:%M:%S " local-time prefix, to a file.
class Log {
public:
    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens the file in append mode. Lines written before (or when opening fails) reach standard
    // output only.
    void open(const std::string& path);
    // Writes one whole line; never fails towards the caller.
    void line(std::string_view text);

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// Text from outside the program (names, reasons, codes, service errors) as it may stand in a log line:
// control characters, backslashes and bytes that are not UTF-8 escaped as \n, \\ or \xHH, and cut
// after `maxBytes` input bytes with "…" marking the cut. One line stays one line.
std::string forLog(std::string_view text, std::size_t maxBytes = 80);

// The process's one log.
Log& processLog();

// Writes one line to the process's log. Safe from any thread at any time.
void logLine(std::string_view text);

}  // namespace kavri_host
