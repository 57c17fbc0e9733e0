// The host's side of the end-to-end tests: joins a channel (a PC's channel of the account service,
// with its API key), answers viewers with the real session and signalling (every viewer is let in:
// admission tickets are the real host's business), and feeds the tracks with x264 pictures and an
// Opus tone. Commands arrive on standard input, one per line; events go to standard output through
// the log.
//
//   control <json>     send a control message          binary <bytes>   send one binary message
//   flood <bytes> [q]  send that many bytes as 8 + 16384-byte binary messages, at most q (1 MiB) queued
//   stats              print "driver: stats …"         close            close the current peer
//   corrupt            send the next picture as an IDR slice with an unknown parameter set (the viewer asks for a key frame)
//   quit

#include "app/log.h"
#include "cloud/messaging_channel_api.h"
#include "media/h264_encoder.h"
#include "session/gst_peer.h"
#include "session/host_session.h"
#include "session/signalling.h"

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kavri_host {
namespace {

using Clock = std::chrono::steady_clock;

// main refuses to run without baseUrl, channel and password; the API key may stay empty. The agent
// name goes both into the channel join and to the signalling.
struct DriverOptions {
    std::string baseUrl;
    std::string channel;
    std::string password;
    std::string apiKey;
    std::string agent = "kavri-host";
    int width = 640;
    int height = 360;
    int fps = 30;
    bool media = true;
    bool relayOnly = false;
};

// On the steady clock, so a change of the system time cannot make the media timestamps jump.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Moving bars, so that every picture differs and the decoder has work to show.
void paint(Nv12Frame& frame, int index) {
    // Bars of 32 pixels that move 4 pixels to the left per picture: column 0 is dark (60) for
    // index 0 to 7 and bright (200) from index 8, where 32 / 32 is odd.
    for (int y = 0; y < frame.height; ++y) {
        uint8_t* row = frame.luma() + static_cast<size_t>(y) * frame.width;
        for (int x = 0; x < frame.width; ++x) row[x] = static_cast<uint8_t>(((x + index * 4) / 32 % 2) ? 200 : 60);
    }
    // NV12 chroma has half as many rows as luma, each with interleaved pairs of two bytes, hence
    // the step of 2. The values stay within 68 to 188.
    for (int y = 0; y < frame.height / 2; ++y) {
        uint8_t* row = frame.chroma() + static_cast<size_t>(y) * frame.width;
        for (int x = 0; x < frame.width; x += 2) {
            row[x] = static_cast<uint8_t>(128 + 60 * std::sin((y + index) / 20.0));
            row[x + 1] = static_cast<uint8_t>(128 + 60 * std::cos((x + index) / 40.0));
        }
    }
}

// One worker thread paces both tracks. The request methods only set atomic flags, which the worker
// takes up at a later picture, so session callbacks and the command loop can call them without a
// lock. The session is held by reference and must outlive this object.
class Media {
public:
    Media(HostSession& session, const DriverOptions& options) : session_(session), options_(options) {}
    ~Media() { stop(); }

    // Call it at most once: assigning over a thread that is still joinable ends the process, and
    // after stop() the cleared flag would end a new worker at once.
    void start() { thread_ = std::thread([this] { run(); }); }
    // May be called twice, as run() and then the destructor do, and also when start() never was:
    // joinable() is false then. The worker sees the flag after its current sleep, which the audio
    // step keeps to about 20 ms.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void requestKeyframe() { keyframe_ = true; }
    // The next picture goes out as a slice the viewer's decoder must reject, so that it asks for a
    // key frame with a picture loss report.
    void corruptNext() { corrupt_ = true; }

private:
    void run() {
        H264Encoder encoder;
        // Without an encoder the worker ends here, so there is no tone either, while the session
        // and the commands go on.
        if (!encoder.open(options_.width, options_.height, options_.fps, 1500)) {
            logLine("driver: encoder did not open");
            return;
        }
        // The error code is not read: a failed create returns null, and the loop then sends
        // pictures only.
        int error = 0;
        OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
        // A full luma plane plus half as much chroma: 640 x 360 gives 230400 + 115200 = 345600
        // bytes.
        Nv12Frame frame{options_.width, options_.height,
                        std::vector<uint8_t>(static_cast<size_t>(options_.width) * options_.height * 3 / 2)};
        std::vector<uint8_t> unit;
        // 960 samples per channel are 20 ms at 48000 Hz, so this size and audioStep must change
        // together. Two channels make 1920 values.
        std::vector<int16_t> pcm(960 * 2);
        std::vector<uint8_t> packet(1500);
        const auto start = Clock::now();
        const auto videoStep = std::chrono::microseconds(1000000 / options_.fps);
        const auto audioStep = std::chrono::milliseconds(20);
        auto nextVideo = start;
        auto nextAudio = start;
        int index = 0;
        int64_t samples = 0;
        while (running_) {
            const auto now = Clock::now();
            if (now >= nextVideo) {
                // Counted from the last deadline, not from now, so small delays do not add up. It
                // also moves on while nobody is connected; otherwise a new viewer would get a
                // burst of overdue pictures.
                nextVideo += videoStep;
                if (session_.connected()) {
                    paint(frame, index++);
                    const double t = secondsSince(start);
                    // The encoder gets its time in units of 100 ns: 0.5 s becomes 5000000. The
                    // exchange reads and clears the request in one step, so one that arrives
                    // during the encoding is kept for the next picture. The flag starts out true,
                    // which makes the first picture a key frame request too.
                    if (encoder.encode(frame, static_cast<int64_t>(t * 1e7), keyframe_.exchange(false), unit) &&
                        !unit.empty()) {
                        // Taken only once there is a picture to replace, so the request waits
                        // while no viewer is connected. The encoder is not told that its picture
                        // was dropped.
                        if (corrupt_.exchange(false)) {
                            // An IDR slice naming a picture parameter set the viewer never saw.
                            unit = {0, 0, 0, 1, 0x65, 0x88, 0x34, 0x00, 0x00, 0x03, 0x01};
                        }
                        session_.sendVideo(unit.data(), unit.size(), t);
                    }
                }
            }
            if (now >= nextAudio) {
                nextAudio += audioStep;
                if (session_.connected() && opus != nullptr) {
                    // The sample counter runs on across packets. One packet holds 440 * 960 /
                    // 48000 = 8.8 periods, so starting each at zero would break the wave at every
                    // packet border.
                    for (int i = 0; i < 960; ++i, ++samples) {
                        const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * samples / 48000.0));
                        pcm[2 * i] = pcm[2 * i + 1] = value;
                    }
                    const int size = opus_encode(opus, pcm.data(), 960, packet.data(), static_cast<int>(packet.size()));
                    // A negative size is an Opus error code, which must not reach the cast to
                    // size_t.
                    if (size > 0) session_.sendAudio(packet.data(), static_cast<size_t>(size), secondsSince(start));
                }
            }
            // Wakes for whichever track is due first; a deadline already past returns at once, and
            // that is how the loop catches up.
            std::this_thread::sleep_until(std::min(nextVideo, nextAudio));
        }
        if (opus != nullptr) opus_encoder_destroy(opus);
    }

    HostSession& session_;
    // A copy, so the worker reads it without a lock.
    const DriverOptions options_;
    std::atomic<bool> running_{true};
    std::atomic<bool> keyframe_{true};
    std::atomic<bool> corrupt_{false};
    std::thread thread_;
};

// Standard input, read on a thread of its own and handed to the channel loop.
class Commands {
public:
    // The thread is detached because getline blocks until a line or the end of input comes, and a
    // join would wait for that. The end of input counts as "quit", so the driver stops when its
    // input is closed.
    Commands() {
        std::thread([this] {
            for (std::string line; std::getline(std::cin, line);) push(line);
            push("quit");
        }).detach();
    }
    // Swaps the queue for an empty one, so the lock is not held while the commands run. With
    // nothing waiting it returns an empty queue at once.
    std::deque<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void push(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Sends from a thread of its own and holds back while the session's queue is full. With the
// default limit of 1048576 bytes, the next piece of 16392 goes out once at most 1032184 are
// queued. maxQueued must therefore be at least one piece.
void flood(HostSession& session, size_t total, size_t maxQueued) {
    constexpr size_t kPiece = 8 + 16384;
    std::vector<uint8_t> piece(kPiece, 0x5A);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        if (session.bufferedAmount() + kPiece > maxQueued) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        // The last piece is cut to what is left: a total of 20000 goes out as 16392 and 3608
        // bytes.
        const size_t size = std::min(kPiece, total - sent);
        if (!session.sendBinary(piece.data(), size)) {
            logLine("driver: flood stopped after " + std::to_string(sent) + " bytes");
            return;
        }
        sent += size;
    }
    logLine("driver: flood queued " + std::to_string(sent) + " bytes in " +
            std::to_string(static_cast<int>(secondsSince(start) * 1000)) + " ms");
}

// Joins the channel, wires the session to the media and the log, then loops: pull messages, let
// the signalling answer them, send what is waiting, run the commands, sleep. Returns 1 when the
// join fails and 0 after "quit".
int run(const DriverOptions& options) {
    // Writing to a connection the other end has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    zolta::messaging::MessagingChannelApi channel(options.baseUrl + "/messaging-platform/api/v1/messaging-service",
                                                  options.apiKey);
    const auto joined = channel.connect(options.channel, options.password, options.agent, "", "", false, "private",
                                        "CACHE");
    if (!joined.success) {
        logLine("driver: could not join the channel: " + joined.message);
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    const std::string streamSessionId = "kavri-host-" + std::to_string(random() % 1000000);

    // The callbacks must exist before the session, and Media needs the session, so they capture
    // this pointer by reference and it is filled in later. A request that comes earlier loses
    // nothing, since Media starts with a key frame request set.
    Media* media = nullptr;
    HostSession::Callbacks callbacks;
    callbacks.onKeyframeRequest = [&media] {
        logLine("driver: keyframe request");
        if (media != nullptr) media->requestKeyframe();
    };
    // A decoder can only start at a key frame, so an opening video track asks for one. It writes
    // the same "keyframe request" line to the log.
    callbacks.onVideoOpen = callbacks.onKeyframeRequest;
    callbacks.onControlMessage = [](const nlohmann::json& message) {
        logLine("driver: control message " + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    // Counts bytes, not messages, and is not reset when a peer closes; "stats" prints it as
    // received=.
    std::atomic<uint64_t> binaryBytes{0};
    callbacks.onControlBinary = [&binaryBytes](const uint8_t*, size_t size) {
        binaryBytes += size;
        logLine("driver: control binary " + std::to_string(size));
    };
    // Filled in right after the session is built, before the signalling that can bring a viewer
    // exists.
    HostSession* sessionPointer = nullptr;
    callbacks.onControlOpen = [&sessionPointer] {
        logLine("driver: control open");
        sessionPointer->sendControl({{"t", "info"}, {"control", true}, {"pc", "Test PC"}, {"source", "Screen 1"}});
    };
    callbacks.onControlClosed = [] { logLine("driver: control closed"); };

    HostSession session(std::make_shared<GstPeerFactory>(), makeIceConfiguration(joined.iceServers, options.relayOnly),
                        streamSessionId, callbacks);
    sessionPointer = &session;
    Signalling signalling(session, options.agent);
    Media running(session, options);
    media = &running;
    // With media off the object still exists: key frame and corrupt requests set flags that no
    // worker reads.
    if (options.media) running.start();
    Commands commands;

    std::string sessionId = joined.sessionId;
    zolta::messaging::ReceiveConfig cursor;
    cursor.globalOffset = joined.globalOffset;
    cursor.localOffset = joined.localOffset;
    cursor.limit = 100;
    cursor.pollSource = "CACHE";
    logLine("driver: ready " + streamSessionId);
    bool quit = false;
    while (!quit) {
        const auto pulled = channel.receive(sessionId, cursor);
        // A negative offset marks a pull that failed. The cursor then stays where it was, so the
        // next round asks from the same place and skips nothing.
        const bool answered = pulled.globalOffset >= 0;
        if (answered) {
            cursor.globalOffset = pulled.globalOffset;
            if (pulled.localOffset >= 0) cursor.localOffset = pulled.localOffset;
            for (const auto* list : {&pulled.messages, &pulled.ephemeralMessages})
                for (const auto& message : *list)
                    signalling.handle(zolta::messaging::messageTypeName(message.type), message.from, message.content);
        }
        session.checkRebuild();
        // Comes after the messages and the rebuild check, so answers they leave waiting go out in
        // this round and not after the sleep.
        Signalling::flush(session, [&](const std::string& to, const std::string& content) {
            return channel.sendWebRtcSignaling(to, content, sessionId);
        });
        for (const auto& line : commands.take()) {
            // "flood 5000 100" splits into "flood" and "5000 100"; without a space the whole line
            // is the verb.
            const auto space = line.find(' ');
            const std::string verb = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            if (verb == "quit") {
                // Only ends the outer loop: commands left in this batch still run.
                quit = true;
            } else if (verb == "control") {
                // With exceptions off, malformed JSON gives a discarded value instead of a throw.
                const auto message = nlohmann::json::parse(rest, nullptr, false);
                logLine(std::string("driver: control sent ") + (session.sendControl(message) ? "1" : "0"));
            } else if (verb == "binary") {
                // One message whatever its size, without the look at the queue that flood takes.
                std::vector<uint8_t> bytes(std::stoul(rest), 0x42);
                logLine(std::string("driver: binary sent ") +
                        (session.sendBinary(bytes.data(), bytes.size()) ? "1" : "0"));
            } else if (verb == "flood") {
                // sscanf leaves alone what it cannot read, so "flood 5000" keeps the limit of 1
                // MiB.
                size_t total = 0, maxQueued = 1 << 20;
                std::sscanf(rest.c_str(), "%zu %zu", &total, &maxQueued);
                // On its own thread, as waiting for the queue here would hold up the signalling.
                // The numbers are copied because they end with this branch.
                std::thread([&session, total, maxQueued] { flood(session, total, maxQueued); }).detach();
            } else if (verb == "stats") {
                logLine("driver: stats builds=" + std::to_string(session.builds()) +
                        " connected=" + (session.connected() ? "1" : "0") + " busy=" + (session.busy() ? "1" : "0") +
                        " viewer=" + session.viewer() + " device=" + session.viewerDevice() + " path=" +
                        session.path() + " rtt=" + std::to_string(session.rttMs()) +
                        " received=" + std::to_string(binaryBytes.load()));
            } else if (verb == "corrupt") {
                running.corruptNext();
            } else if (verb == "close") {
                // Ends the peer only; the loop goes on pulling, so later messages still reach the
                // signalling.
                session.close();
            }
        }
        // Short after an answer, to keep connection setup quick; longer after a failed pull, to
        // spare the service.
        std::this_thread::sleep_for(std::chrono::milliseconds(answered ? 40 : 500));
    }
    // The media worker is joined first, so it cannot send into a session that is closing.
    running.stop();
    session.close();
    channel.disconnect(sessionId);
    logLine("driver: done");
    return 0;
}

}  // namespace
}  // namespace kavri_host

int main(int argc, char** argv) {
    kavri_host::DriverOptions options;
    // Arguments are read in pairs. Unknown names and a last name without a value are passed over.
    // Media is on unless the value is "off", relay-only off unless it is "on".
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--base-url") options.baseUrl = value;
        else if (name == "--channel") options.channel = value;
        else if (name == "--password") options.password = value;
        else if (name == "--api-key") options.apiKey = value;
        else if (name == "--agent") options.agent = value;
        else if (name == "--fps") options.fps = std::stoi(value);
        else if (name == "--media") options.media = value != "off";
        else if (name == "--relay-only") options.relayOnly = value == "on";
        else if (name == "--size") std::sscanf(value.c_str(), "%dx%d", &options.width, &options.height);
    }
    if (options.baseUrl.empty() || options.channel.empty() || options.password.empty()) {
        std::fprintf(stderr, "usage: kavri-session-driver --base-url URL --channel NAME --password TEXT "
                             "[--api-key KEY] [--agent NAME] [--fps N] [--size WxH] [--media on|off] [--relay-only on|off]\n");
        return 2;
    }
    return kavri_host::run(options);
}
