#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include "platform/sound_source.h"
#include "support/pulse_server.h"

namespace kavri_host {
namespace {

using namespace std::chrono_literals;

// The power of `frequency` in interleaved samples (left channel), by Goertzel's filter.
double powerAt(const std::vector<float>& interleaved, int channels, int rate, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (std::size_t i = 0; i < interleaved.size(); i += static_cast<std::size_t>(channels)) {
        const double current = interleaved[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class PulseSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "the private PulseAudio server did not start:\n" << server.log();
    }

    std::unique_ptr<platform::SoundSource> open(int target) {
        std::unique_ptr<platform::SoundSource> source;
        testing::eventually([&] { return (source = sources->open(target, keepOpening)) != nullptr; });
        return source;
    }

    // Reads until `seconds` of sound that is not all zeros came (a monitor's first data can take
    // a second or two), or the source reports a change.
    std::vector<float> record(platform::SoundSource& source, double seconds, bool& changed) {
        const auto format = source.format();
        std::vector<float> samples;
        const std::size_t wanted = static_cast<std::size_t>(seconds * format.rate * format.channels);
        changed = false;
        testing::eventually(
            [&] {
                changed = !source.read([&](const platform::SoundPacket& packet) {
                    const auto* floats = reinterpret_cast<const float*>(packet.data);
                    const std::size_t count = packet.frames * static_cast<std::size_t>(format.channels);
                    bool sound = !samples.empty();
                    for (std::size_t i = 0; i < count && !sound; ++i) sound = floats[i] != 0;
                    if (sound) samples.insert(samples.end(), floats, floats + count);
                });
                return changed || samples.size() >= wanted;
            },
            15s);
        return samples;
    }

    testing::PulseServer server;
    std::shared_ptr<platform::SoundSourceFactory> sources = platform::makePulseSoundSourceFactory();
    std::atomic<bool> keepOpening{true};
};

TEST_F(PulseSoundTest, WholePcIsTheDefaultSinksMonitorAndEndsWithTheSink) {
    const auto low = server.playTone(440);
    const auto high = server.playTone(1000);
    auto source = open(0);
    ASSERT_NE(source, nullptr);
    const auto format = source->format();
    EXPECT_EQ(format, (platform::SoundFormat{48000, 2, 32, true, false}));
    bool changed = false;
    const auto samples = record(*source, 0.5, changed);
    ASSERT_FALSE(changed);
    ASSERT_GE(samples.size(), 48000u);
    const double p440 = powerAt(samples, 2, 48000, 440), p1000 = powerAt(samples, 2, 48000, 1000),
                 p700 = powerAt(samples, 2, 48000, 700);
    EXPECT_GT(p440, 100 * p700);
    EXPECT_GT(p1000, 100 * p700);

    // The sink goes: the recording ends and asks to be opened again, and with no sink left nothing
    // else (such as a microphone) is recorded instead.
    ASSERT_EQ(server.ctl({"unload-module", "module-null-sink"}), 0);
    EXPECT_TRUE(testing::eventually([&] { return !source->read([](const platform::SoundPacket&) {}); }));
    source.reset();
    EXPECT_EQ(sources->open(0, keepOpening), nullptr);
}

TEST_F(PulseSoundTest, OneAppIsOnlyThatProcessTree) {
    const auto low = server.playTone(440);
    const auto high = server.playTone(1000);
    auto source = open(high->pid());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->format().perProcess);
    // Its player may not have reached the server yet: a new stream of the tree asks for a reopen.
    bool changed = false;
    std::vector<float> samples;
    ASSERT_TRUE(testing::eventually([&] {
        samples = record(*source, 0.5, changed);
        if (changed) source = open(high->pid());
        return !changed && samples.size() >= 48000;
    }, 30s));
    const double p440 = powerAt(samples, 2, 48000, 440), p1000 = powerAt(samples, 2, 48000, 1000);
    EXPECT_GT(p1000, 100 * p440);
}

TEST_F(PulseSoundTest, AppStartingToPlayAndServerGoingAwayAskForAReopen) {
    // Nothing of this test's process tree plays yet: silence, until a child starts playing.
    auto source = open(::getpid());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->read([](const platform::SoundPacket&) {}));
    const auto player = server.playTone(440);
    EXPECT_TRUE(testing::eventually([&] { return !source->read([](const platform::SoundPacket&) {}); }));

    auto whole = open(0);
    ASSERT_NE(whole, nullptr);
    server.process().signal(SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !whole->read([](const platform::SoundPacket&) {}); }));
}

TEST_F(PulseSoundTest, AnOpenNoLongerWantedEndsAtOnce) {
    keepOpening = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sources->open(0, keepOpening), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace kavri_host
