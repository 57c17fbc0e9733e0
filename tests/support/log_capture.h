#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// Sends the process's log to a private file for the life of the object, to check the lines written.
class LogCapture {
public:
    LogCapture() { processLog().open(dir_ / "host.log"); }
    // Opening no file leaves the log closed, so later tests write nowhere.
    ~LogCapture() { processLog().open(""); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(dir_ / "host.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // True when some line ends with `ending` (lines carry a time prefix).
    bool hasLineEndingWith(const std::string& ending) const {
        std::istringstream lines(text());
        for (std::string line; std::getline(lines, line);)
            if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                return true;
        return false;
    }

    // The lines without their time prefix ("HH:MM:SS ").
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::ifstream file(dir_ / "host.log");
        for (std::string line; std::getline(file, line);) result.push_back(line.size() > 9 ? line.substr(9) : "");
        return result;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    TempDir dir_;
};

}  // namespace kavri_host::testing
