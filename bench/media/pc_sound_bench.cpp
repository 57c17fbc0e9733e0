// What sending the PC's sound costs: PcSound recording a private PulseAudio server's default sink
// for a few seconds of real time, in silence and with two tones playing. Counters: Opus packets per
// second and the process's CPU time (the sound thread and the sound library's thread) in % of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "media/pc_sound.h"
#include "support/pulse_server.h"

namespace kavri_host {
namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_PcSound(benchmark::State& state) {
    testing::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("the private PulseAudio server did not start");
        return;
    }
    std::vector<std::unique_ptr<testing::ChildProcess>> players;
    if (state.range(0) != 0) {
        players.push_back(server.playTone(440));
        players.push_back(server.playTone(1000));
    }
    std::atomic<int> packets{0};
    PcSound sound([&](const std::vector<uint8_t>&, double) { ++packets; }, platform::makePulseSoundSourceFactory(),
                  makeSteadyPacingClock());
    sound.start();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the monitor's first data
    for (auto _ : state) {
        const int packetsBefore = packets;
        const double cpuBefore = cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["packets_per_s"] = (packets - packetsBefore) / seconds;
        state.counters["cpu_pct_of_core"] = 100 * (cpuSeconds() - cpuBefore) / seconds;
    }
    sound.stop();
}
BENCHMARK(BM_PcSound)->Arg(0)->Arg(1)->ArgName("playing")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kavri_host

BENCHMARK_MAIN();
