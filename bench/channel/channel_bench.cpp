// Round trips through kavri-platform's channel service on loopback, with the host's own client:
// push → pull latency (the push and the first pull that brings the message back), and how many
// pulls per second one session sustains.
#include "cloud/messaging_channel_api.h"
#include "platform_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using zolta::messaging::ConnectResult;
using zolta::messaging::MessagingChannelApi;
using zolta::messaging::ReceiveConfig;

// A server in this process and two clients joined to the same channel, "bench", as separate
// sessions. Construction either ends with both sessions connected or throws. The server is
// declared first, so it is destroyed last, after the clients that point at it.
struct Channel {
    Channel() : server(options()) {
        std::string error;
        // Must precede baseUrl(): with port 0 the system picks the port at bind time.
        if (!server.bind(error)) throw std::runtime_error(error);
        server.start();
        const std::string url = server.baseUrl() + kavri_platform::ChannelService::kPathPrefix;
        host = std::make_unique<MessagingChannelApi>(url, "");
        viewer = std::make_unique<MessagingChannelApi>(url, "");
        hostSession = host->connect("bench", "pw", "kavri-host", "", "", false, "private", "CACHE");
        viewerSession = viewer->connect("bench", "pw", "viewer", "", "", false, "private", "CACHE");
        if (!hostSession.success || !viewerSession.success) throw std::runtime_error("connect failed");
    }
    static kavri_platform::ServerOptions options() {
        kavri_platform::ServerOptions o;
        o.port = 0;
        o.threads = 4;
        return o;
    }

    kavri_platform::PlatformServer server;
    std::unique_ptr<MessagingChannelApi> host;
    std::unique_ptr<MessagingChannelApi> viewer;
    ConnectResult hostSession;
    ConnectResult viewerSession;
};

// Rounds the rank down: for 2000 values p95 is index 0.95 * 1999 = 1899.05, so 1899. No values
// give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_PushToPullLatency(benchmark::State& state) {
    Channel channel;
    // Starts where the host's own connect left off, and moves on with each pull.
    ReceiveConfig cursor{channel.hostSession.globalOffset, channel.hostSession.localOffset, 100, "CACHE"};
    const std::string signal = R"({"candidate":{"candidate":"candidate:1 1 UDP 2122252543 192.168.1.5 50000 typ host","sdpMid":"0"},"streamSessionId":"kavri-host-1","type":"ice-candidate"})";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!channel.viewer->sendWebRtcSignaling("kavri-host", signal, channel.viewerSession.sessionId)) {
            state.SkipWithError("push failed");
            break;
        }
        size_t seen = 0;
        // A pull may come back without the message, so it is repeated until one does. The empty
        // rounds are part of the measured time, and only ephemeral messages end the loop.
        while (seen == 0) {
            const auto pulled = channel.host->receive(channel.hostSession.sessionId, cursor);
            // A negative global offset marks a failed pull, so it must not reach the cursor.
            if (pulled.globalOffset < 0) {
                state.SkipWithError("pull failed");
                return;
            }
            cursor.globalOffset = pulled.globalOffset;
            // A negative local offset means there is no new position; the old one stays.
            if (pulled.localOffset >= 0) cursor.localOffset = pulled.localOffset;
            seen = pulled.ephemeralMessages.size();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p95_us"] = percentile(micros, 0.95);
}
// The fixed count gives the percentiles 2000 samples. Real time is used because much of a round
// trip is spent waiting on the socket, which this thread's CPU time would miss.
BENCHMARK(BM_PushToPullLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PullsPerSecond(benchmark::State& state) {
    Channel channel;
    ReceiveConfig cursor{channel.hostSession.globalOffset, channel.hostSession.localOffset, 100, "CACHE"};
    for (auto _ : state) {
        // The cursor stays put and nothing is pushed in this loop, so each round sends the same
        // request.
        const auto pulled = channel.host->receive(channel.hostSession.sessionId, cursor);
        if (pulled.globalOffset < 0) {
            state.SkipWithError("pull failed");
            break;
        }
        benchmark::DoNotOptimize(pulled);
    }
    // One item is one pull, so the reported items per second are pulls per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PullsPerSecond)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
