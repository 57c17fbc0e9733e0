#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// A private PulseAudio server with one null sink as the default, reachable without a cookie; this
// process's sound clients find it through PULSE_SERVER. Fails the constructor's check (ok() false)
// when the server cannot start: tests must say so rather than skip.
class PulseServer {
public:
    PulseServer() {
        {
            std::ofstream script(dir_ / "host.pa");
            script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket() << "\n"
                   << "load-module module-null-sink sink_name=host_null rate=48000 channels=2\n"
                   << "set-default-sink host_null\n";
        }
        // Without DISPLAY it does not try to start a D-Bus session through X11.
        ::unsetenv("DISPLAY");
        ::setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "-n", "-F", dir_ / "host.pa",
                                     "--exit-idle-time=-1", "--use-pid-file=no"},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_.path(), "HOME=" + dir_.path()}, dir_ / "pulse.log");
        ok_ = server_->pid() > 0 && eventually([&] { return ctl({"list", "short", "sinks"}) == 0; });
    }

    bool ok() const { return ok_; }
    std::string log() const {
        std::ifstream in(dir_ / "pulse.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string socket() const { return dir_ / "native"; }
    ChildProcess& process() { return *server_; }

    // Runs pactl against this server; its exit code.
    int ctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/usr/bin/pactl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess pactl(argv, {"PULSE_SERVER=unix:" + socket()}, dir_ / "pactl.log");
        return pactl.waitExit(std::chrono::seconds(10)).value_or(-1);
    }

    // A player of a sine tone (44.1 kHz mono 16-bit) for `seconds`, into the default sink.
    std::unique_ptr<ChildProcess> playTone(int frequency, int seconds = 30) {
        const std::string file = dir_ / ("tone" + std::to_string(frequency) + ".raw");
        if (!std::filesystem::exists(file)) {
            std::vector<int16_t> samples(static_cast<std::size_t>(44100 * seconds));
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>(
                    10000 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 44100));
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
        }
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                                     "--channels=1", file},
            std::vector<std::string>{"PULSE_SERVER=unix:" + socket()}, dir_ / "pacat.log");
    }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    bool ok_ = false;
};

}  // namespace kavri_host::testing
