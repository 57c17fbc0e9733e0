#pragma once

#include <cstddef>
#include <string>

namespace kavri_host::testing {

// Gathers the pieces of a byte stream (a test program's standard input) and hands out its lines
// whole, without their newline, however the reads happened to cut them.
class LineSplitter {
public:
    template <typename OnLine>
    void feed(const char* data, std::size_t size, OnLine&& onLine) {
        pending_.append(data, size);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            onLine(line);
        }
    }

private:
    std::string pending_;
};

}  // namespace kavri_host::testing
