// kavri-platform under load, as a separate process: 1000 idle keep-alive connections plus 50 active
// host/viewer pairs (each pushes a message and pulls it back, 20 times a second), then the same with
// 64 connections that drip a header byte every 2 s. Reports the pairs' pull latency (p50, p95, and
// the pulls that failed or took over 5 s), and the server's RSS and CPU.
//
//   server_load_bench [path/to/kavri-platform] [extra server options…]
//
// Clients are spread over loopback source addresses (127.0.0.x), as different machines would be.
#include "bench_client.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavri_bench::figuresOf;
using kavri_bench::percentile;
using kavri_bench::post;
using kavri_bench::ProcessFigures;
using kavri_host::testing::RawConnection;

constexpr int kPort = 18490;
constexpr int kIdle = 1000;
constexpr int kPairs = 50;
constexpr int kDrips = 64;
constexpr auto kPhase = 10s;
const std::string& kApi = kavri_bench::kChannelApi;

std::string address(int block, int i) { return "127.0." + std::to_string(block) + "." + std::to_string(1 + i % 200); }

struct Results {
    std::mutex mutex;
    std::vector<double> pullMs;
    int failed = 0;
};

// A host and a viewer in a channel of their own: the host pushes, the viewer pulls it back.
void runPair(int index, std::atomic<bool>& stop, Results& results) {
    RawConnection host(kPort, address(1, index).c_str());
    RawConnection viewer(kPort, address(1, index + 100).c_str());
    const std::string channel = "pair-" + std::to_string(index);
    const std::string password(64, 'b');
    const auto connect = [&](RawConnection& c, const char* agent) {
        auto answer = post(c, "connect", {{"agentName", agent}, {"channelName", channel}, {"channelPassword", password}});
        return answer ? (*answer)["data"].value("sessionId", "") : std::string();
    };
    const bool created = post(host, "create-channel", {{"channelName", channel}, {"channelPassword", password}}).has_value();
    const std::string hostSession = created ? connect(host, "kavri-host") : "";
    const std::string viewerSession = created ? connect(viewer, "viewer") : "";
    if (hostSession.empty() || viewerSession.empty()) {
        std::lock_guard lock(results.mutex);
        ++results.failed;
        return;
    }
    int64_t offset = -1;
    while (!stop) {
        const auto next = Clock::now() + 50ms;
        post(host, "push", {{"sessionId", hostSession}, {"type", "CUSTOM"}, {"content", std::string(200, 'x')}});
        const auto started = Clock::now();
        auto answer = post(viewer, "pull",
                           {{"sessionId", viewerSession},
                            {"receiveConfig", {{"globalOffset", offset}, {"localOffset", -1}, {"limit", 100}}}});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        {
            std::lock_guard lock(results.mutex);
            if (answer) {
                results.pullMs.push_back(ms);
                offset = (*answer)["data"].value("nextGlobalOffset", offset);
            } else {
                ++results.failed;
            }
        }
        if (!answer) return;  // the connection is no longer usable
        std::this_thread::sleep_until(next);
    }
}

void phase(const char* name, pid_t server, bool drip) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(kPort, address(2 + i / 200, i).c_str()));
        // One request, so the connection is a kept-alive one; its answer is never read.
        idle.back()->send("GET " + kApi + "list-system-agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::vector<std::unique_ptr<RawConnection>> drips;
    if (drip) {
        for (int i = 0; i < kDrips; ++i) {
            drips.push_back(std::make_unique<RawConnection>(kPort, address(20, i % 4).c_str()));
            drips.back()->send("POST " + kApi + "push HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
    }
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        while (!stop) {
            for (auto& d : drips) {
                if (!d->send("X")) d = std::make_unique<RawConnection>(kPort, "127.0.20.9");  // cut off: come back
            }
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    Results results;
    const ProcessFigures before = figuresOf(server);
    const auto started = Clock::now();
    std::vector<std::thread> pairs;
    for (int i = 0; i < kPairs; ++i) pairs.emplace_back(runPair, i + (drip ? kPairs : 0), std::ref(stop), std::ref(results));
    std::this_thread::sleep_for(kPhase);
    stop = true;
    for (auto& t : pairs) t.join();
    dripper.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const ProcessFigures after = figuresOf(server);
    std::printf("%s: %zu pulls, p50 %.2f ms, p95 %.2f ms, %d failed; server RSS %ld kB (peak %ld kB), CPU %.0f%% of one core\n",
                name, results.pullMs.size(), percentile(results.pullMs, 0.5), percentile(results.pullMs, 0.95),
                results.failed, after.rssKb, after.peakKb, 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const rlimit files{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<std::string> args{argc > 1 ? argv[1] : "build/server/kavri-platform", "--port", std::to_string(kPort)};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    const pid_t server = ::fork();
    if (server == 0) {
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        _exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
        RawConnection probe(kPort);
        if (probe.connected()) break;
        std::this_thread::sleep_for(50ms);
    }
    phase("1000 idle + 50 pairs", server, false);
    phase("1000 idle + 64 drips + 50 pairs", server, true);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
}
