// 1000 host/viewer pairs, each in a channel of its own, on the embedded store (one kavri-platform)
// and on Redis (two instances: every host on one, every viewer on the other). Each viewer keeps a
// pull waiting for news; each host pushes a 200-byte message once a second. Reports the time from
// just before a push is sent to the viewer's pull answer carrying it (p50, p95), the messages
// delivered per second, each instance's RSS and CPU, and Redis's memory per channel.
//
//   channel_pairs_bench [path/to/kavri-platform] [pairs]
//
// Clients are spread over loopback source addresses (127.0.x.y), as different machines would be.
#include "bench_client.h"
#include "redis_connection.h"
#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavri_bench::post;
using kavri_host::testing::ChildProcess;
using kavri_host::testing::RawConnection;

// Messages that arrive during the warm-up are pulled but not recorded.
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 15s;
constexpr int kHostThreads = 8;
// How long a pull asks the server to wait for news. The client's own timeout is 10 s longer, so an
// answer without messages arrives before the client gives up.
constexpr int kPullWaitMs = 20000;

std::string address(int i) { return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200); }

struct Instance {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// Starts the server on a port of its own choosing and learns the port from its log. The port stays
// 0 for as long as the "listening on" line has not been found.
Instance startInstance(const std::string& binary, const kavri_host::testing::TempDir& dir, const std::string& name,
                       const std::vector<std::string>& extra) {
    std::vector<std::string> args{binary, "--port", "0", "--connections-per-address", "100000", "--threads", "16"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = dir / (name + ".log");
    Instance instance{std::make_unique<ChildProcess>(args, std::vector<std::string>{}, log), 0};
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    kavri_host::testing::eventually([&] {
        // Opened afresh on each try, since the child is still writing to it.
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch match;
        if (std::regex_search(text, match, listening)) instance.port = std::stoi(match[1]);
        return instance.port != 0;
    });
    return instance;
}

// Redis's own count of allocated bytes, or 0 if the reply lacks it. The colon in the search text
// keeps lines such as used_memory_rss from matching; 12 is that text's length.
long usedMemory(kavri_platform::RedisConnection& redis) {
    const std::string info = redis.command({"INFO", "memory"}).text();
    const size_t at = info.find("used_memory:");
    return at == std::string::npos ? 0 : std::stol(info.substr(at + 12));
}

// The two session ids of one channel; an id is empty if its connect failed.
struct Pair {
    std::string host;
    std::string viewer;
};

// Shared by the viewer and host threads; everything in it is changed under the mutex.
struct Results {
    std::mutex mutex;
    std::vector<double> latencyMs;
    long delivered = 0;
    int failedPulls = 0;
    int failedPushes = 0;
};

// Channels and sessions, made from a few threads at once.
std::vector<Pair> makePairs(int count, int hostPort, int viewerPort) {
    std::vector<Pair> pairs(static_cast<size_t>(count));
    std::vector<std::thread> makers;
    // Each address may create 120 channels a minute.
    constexpr int kMakers = 20;
    for (int t = 0; t < kMakers; ++t) {
        makers.emplace_back([&, t] {
            // Each side connects through its own port, so in the Redis phase a channel created on
            // one instance is joined by its viewer on the other.
            RawConnection host(hostPort, address(900 + t).c_str());
            RawConnection viewer(viewerPort, address(950 + t).c_str());
            // Thread t takes pairs t, t + 20, t + 40 and so on. For 1000 pairs that is 50 channels
            // per address, within the limit of 120, and no two threads write the same slot, so the
            // vector needs no lock.
            for (int i = t; i < count; i += kMakers) {
                const nlohmann::json channel{{"channelName", "pair-" + std::to_string(i)},
                                             {"channelPassword", std::string(64, 'c')}};
                post(host, "create-channel", channel);
                const auto connect = [&](RawConnection& c, const char* agent) {
                    nlohmann::json body = channel;
                    body["agentName"] = agent;
                    auto answer = post(c, "connect", body);
                    return answer ? (*answer)["data"].value("sessionId", "") : std::string();
                };
                pairs[static_cast<size_t>(i)] = Pair{connect(host, "kavri-host"), connect(viewer, "viewer")};
            }
        });
    }
    for (auto& m : makers) m.join();
    return pairs;
}

// Runs one complete measurement: makes the pairs, starts a pulling thread per viewer and the
// shared host threads, lets them settle, then samples the servers on both sides of the measured
// time. Latency needs no clock matching, since sender and receiver are threads of this process.
void phase(const char* name, int count, int hostPort, int viewerPort, const std::vector<pid_t>& servers,
           kavri_platform::RedisConnection* redis) {
    // Taken before the pairs exist, so their channels and sessions count towards the memory per
    // channel.
    const long redisBefore = redis ? usedMemory(*redis) : 0;
    const std::vector<Pair> pairs = makePairs(count, hostPort, viewerPort);
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    Results results;

    std::vector<std::thread> viewers;
    for (int i = 0; i < count; ++i) {
        viewers.emplace_back([&, i] {
            const Pair& pair = pairs[static_cast<size_t>(i)];
            RawConnection connection(viewerPort, address(i).c_str());
            int64_t global = -1;
            // A viewer without a session ends at once and is not counted as a failed pull.
            while (!stop && !pair.viewer.empty()) {
                const auto answer = post(connection, "pull",
                                         {{"sessionId", pair.viewer},
                                          {"receiveConfig", {{"globalOffset", global}, {"localOffset", -1}, {"limit", 100},
                                                             {"waitMs", kPullWaitMs}}}},
                                         std::chrono::milliseconds(kPullWaitMs + 10000));
                // Read before taking the lock, so that waiting for other viewers does not add to
                // the latency.
                const auto now = Clock::now();
                // The thread ends here because a late answer on this connection could be mistaken
                // for the answer to the next pull.
                if (!answer) {
                    std::lock_guard lock(results.mutex);
                    ++results.failedPulls;
                    return;
                }
                // Moved on before the measuring check, so messages from the warm-up are not
                // fetched again once measuring begins.
                global = (*answer)["data"].value("nextGlobalOffset", global);
                if (!measuring) continue;
                std::lock_guard lock(results.mutex);
                for (const auto& message : (*answer)["data"]["messages"]) {
                    // The content is the sender's steady_clock tick count padded with spaces;
                    // stoll stops at the first space.
                    const auto sent = Clock::time_point(Clock::duration(std::stoll(message["content"].get<std::string>())));
                    results.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
                    ++results.delivered;
                }
            }
        });
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            RawConnection connection(hostPort, address(1000 + t).c_str());
            auto next = Clock::now();
            while (!stop) {
                // This thread's pairs once a second, spread over the second.
                for (int i = t; i < count && !stop; i += kHostThreads) {
                    // With 1000 pairs a thread serves 125 of them, one every 1000000 * 8 / 1000 =
                    // 8000 µs, which makes one second per round. Adding to the planned time, not
                    // to the current one, lets a thread that fell behind catch up and keep the
                    // rate.
                    next += std::chrono::microseconds(1000000 * kHostThreads / count);
                    std::this_thread::sleep_until(next);
                    // Stamped after the sleep, so the latency covers the push request but not the
                    // pacing.
                    const std::string sent = std::to_string(Clock::now().time_since_epoch().count());
                    if (!post(connection, "push", {{"sessionId", pairs[static_cast<size_t>(i)].host}, {"type", "CUSTOM"},
                                                   {"content", sent + std::string(200 - sent.size(), ' ')}})) {
                        std::lock_guard lock(results.mutex);
                        ++results.failedPushes;
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(kWarmUp);
    // CPU time is cumulative; only the difference between the two samples belongs to the measured
    // time.
    std::vector<kavri_bench::ProcessFigures> before;
    for (pid_t pid : servers) before.push_back(kavri_bench::figuresOf(pid));
    measuring = true;
    const auto started = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    measuring = false;
    // The time that really passed, since sleep_for may take longer than asked.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<kavri_bench::ProcessFigures> after;
    for (pid_t pid : servers) after.push_back(kavri_bench::figuresOf(pid));
    // Read before the stop, while the pairs are still at work.
    const long redisAfter = redis ? usedMemory(*redis) : 0;
    stop = true;
    // The threads hold references to this function's locals, so all must be joined before it
    // returns.
    for (auto& h : hosts) h.join();
    for (auto& v : viewers) v.join();  // each ends with its pull's wait at the latest

    std::lock_guard lock(results.mutex);
    std::printf("%s: %d pairs, %ld messages in %.1f s (%.0f/s), push→pull p50 %.2f ms, p95 %.2f ms, %d pulls and %d pushes failed\n", name,
                count, results.delivered, seconds, static_cast<double>(results.delivered) / seconds,
                kavri_bench::percentile(results.latencyMs, 0.5), kavri_bench::percentile(results.latencyMs, 0.95),
                results.failedPulls, results.failedPushes);
    for (size_t i = 0; i < servers.size(); ++i) {
        // 3 CPU seconds over 15 s print as 20%; a server busy on several cores can exceed 100%.
        std::printf("  instance %zu: RSS %ld kB (peak %ld kB), CPU %.0f%% of one core\n", i + 1, after[i].rssKb,
                    after[i].peakKb, 100.0 * (after[i].cpuSeconds - before[i].cpuSeconds) / seconds);
    }
    if (redis) {
        std::printf("  Redis: %.0f bytes per channel (sessions, log of %.0f messages each, inboxes)\n",
                    static_cast<double>(redisAfter - redisBefore) / count,
                    static_cast<double>(results.delivered) / count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Each viewer holds a socket of its own, so a run needs well over a thousand descriptors. Set
    // before the servers start, because child processes inherit the limit.
    const rlimit files{16384, 16384};
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::string binary = argc > 1 ? argv[1] : "build/server/kavri-platform";
    const int count = argc > 2 ? std::stoi(argv[2]) : 1000;
    kavri_host::testing::TempDir dir;
    {
        Instance embedded = startInstance(binary, dir, "embedded", {});
        // Hosts and viewers share the one instance here, hence the same port twice.
        phase("embedded (one instance)", count, embedded.port, embedded.port, {embedded.process->pid()}, nullptr);
    }
    kavri_host::testing::RedisServer redisServer;
    if (!redisServer.ok()) {
        std::fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    Instance a = startInstance(binary, dir, "a", {"--redis", redisServer.url()});
    Instance b = startInstance(binary, dir, "b", {"--redis", redisServer.url()});
    // A separate connection, used only to ask Redis for its memory use.
    kavri_platform::RedisConnection redis(*kavri_platform::parseRedisUrl(redisServer.url()));
    phase("Redis (hosts on instance 1, viewers on instance 2)", count, a.port, b.port,
          {a.process->pid(), b.process->pid()}, &redis);
    return 0;
}
