// Peer connection life cycle costs of the webrtcbin facade, without a viewer: how long a peer takes
// to make its offer, and whether 50 build/close cycles leave threads, descriptors or memory behind.
// The browser figures (connect times, first frame, throughput) come from tests/e2e/figures.bench.js.

#include "app/log.h"
#include "session/gst_peer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace kavri_host {
namespace {

long entriesIn(const char* folder) {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

long residentKib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One peer from creation to its offer, then closed.
void offerAndClose(GstPeerFactory& factory) {
    std::mutex mutex;
    std::condition_variable done;
    bool gathered = false;
    PeerEvents events;
    events.onGatheringComplete = [&] {
        std::lock_guard lock(mutex);
        gathered = true;
        done.notify_all();
    };
    IceConfiguration ice;
    ice.localAddresses = {"127.0.0.1"};
    static uint32_t builds = 0;
    auto peer = factory.create(PeerSetup{ice, 0x4B480000 + builds++}, events);
    if (!peer) return;
    peer->setLocalDescription();
    {
        std::unique_lock lock(mutex);
        done.wait_for(lock, std::chrono::seconds(10), [&] { return gathered; });
    }
    benchmark::DoNotOptimize(peer->localDescription());
    peer->close();
}

void BM_PeerOfferAndClose(benchmark::State& state) {
    GstPeerFactory factory;
    offerAndClose(factory);  // the first one pays for the DTLS certificate
    for (auto _ : state) offerAndClose(factory);
}
BENCHMARK(BM_PeerOfferAndClose)->Unit(benchmark::kMillisecond)->Iterations(10);

// 50 cycles by default; KAVRI_CYCLES=N runs N to see whether memory keeps growing.
void BM_BuildCloseCycles(benchmark::State& state) {
    const char* cycles = std::getenv("KAVRI_CYCLES");
    const int kCycles = cycles != nullptr && std::atoi(cycles) > 0 ? std::atoi(cycles) : 50;
    GstPeerFactory factory;
    offerAndClose(factory);
    const long threadsBefore = entriesIn("/proc/self/task");
    const long fdsBefore = entriesIn("/proc/self/fd");
    const long rssBefore = residentKib();
    for (auto _ : state)
        for (int i = 0; i < kCycles; ++i) offerAndClose(factory);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // threads that end on their own
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_after"] = static_cast<double>(entriesIn("/proc/self/task"));
    state.counters["fds_before"] = static_cast<double>(fdsBefore);
    state.counters["fds_after"] = static_cast<double>(entriesIn("/proc/self/fd"));
    state.counters["rss_kib_before"] = static_cast<double>(rssBefore);
    state.counters["rss_kib_after"] = static_cast<double>(residentKib());
    state.counters["cycles"] = kCycles;
}
BENCHMARK(BM_BuildCloseCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kavri_host

BENCHMARK_MAIN();
