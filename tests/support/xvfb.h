#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// A private X server on a free display number, with RandR; $DISPLAY points at it while it lives.
class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1920x1080x24") {
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset", "+extension", "RANDR", "+extension", "Composite"},
            std::vector<std::string>{}, dir_ / "xvfb.log");
        // The server writes the display number it took, followed by a newline, once it is ready.
        eventually([&] { return readDisplay(); }, std::chrono::seconds(10));
        if (!display_.empty()) {
            const char* old = std::getenv("DISPLAY");
            oldDisplay_ = old != nullptr ? std::make_unique<std::string>(old) : nullptr;
            ::setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    ~Xvfb() {
        if (oldDisplay_) ::setenv("DISPLAY", oldDisplay_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return server_->pid(); }

    // Runs an X client (xrandr …) on this display and waits for it; its exit code.
    int run(std::vector<std::string> argv) {
        ChildProcess child(argv, {"DISPLAY=" + display_}, dir_ / "client.log");
        return child.waitExit(std::chrono::seconds(10)).value_or(-1);
    }

private:
    bool readDisplay() {
        std::ifstream in(dir_ / "xvfb.log");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !in.eof()) {
                display_ = ":" + line;
                return true;
            }
        }
        return false;
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
    std::unique_ptr<std::string> oldDisplay_;
};

}  // namespace kavri_host::testing
