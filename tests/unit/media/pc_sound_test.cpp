/*
 * Checks the way from captured PC sound to Opus packets. The first tests take the steps alone:
 * conversion of a frame to a stereo pair, resampling to 48 kHz, the 20 ms schedule and the cutting
 * of frames from the backlog. The fixture then runs a whole PcSound on a fake clock and a scripted
 * source: a test sets the source's state under its mutex, starts the sound, moves time on with
 * runUntil and reads the packets the callback stored.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "fakes/fake_pacing_clock.h"
#include "fakes/fake_sound_source.h"
#include "media/pc_sound.h"
#include "support/log_capture.h"

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using namespace pc_sound;
using platform::SoundFormat;
using platform::SoundPacket;
using testing::FakePacingClock;
using testing::FakeSoundSourceFactory;

// Copies the samples as they lie in memory, the form in which a packet carries them; T must be a
// plain number type for memcpy to be valid.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& samples) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(T));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

TEST(PcSoundConversion, EachSampleFormatGivesAStereoPair) {
    const auto f32 = bytesOf<float>({0.25f, -0.5f, 0.75f, 1.0f});
    // Integers are scaled by their full range: 16384 / 32768 = 0.5, and for 32 bits 2^30 / 2^31 =
    // 0.5. The largest positive value therefore stays just under 1.
    const auto s16 = bytesOf<int16_t>({16384, -32768, 0, 32767});
    const auto s32 = bytesOf<int32_t>({1 << 30, -(1 << 30)});
    const auto f64 = bytesOf<double>({0.5, -0.25});
    const auto mono = bytesOf<int16_t>({-16384, 8192});
    const auto threeChannels = bytesOf<float>({0.1f, 0.2f, 0.9f, 0.3f, 0.4f, 0.9f});
    // Two frames of two 3-byte samples. The bytes are not zero, so the expected silence comes from
    // the format and not from the data.
    const std::vector<uint8_t> s24(12, 0x40);
    struct Case {
        const char* name;
        SoundFormat format;
        const std::vector<uint8_t>& bytes;
        std::size_t frames;
        std::size_t index;
        bool silent;
        StereoSample expected;
    };
    const Case cases[] = {
        {"float", {48000, 2, 32, true}, f32, 2, 1, false, {0.75f, 1.0f}},
        {"16-bit", {48000, 2, 16, false}, s16, 2, 0, false, {0.5f, -1.0f}},
        {"16-bit second frame", {48000, 2, 16, false}, s16, 2, 1, false, {0.0f, 32767.0f / 32768.0f}},
        {"32-bit", {48000, 2, 32, false}, s32, 1, 0, false, {0.5f, -0.5f}},
        {"double", {48000, 2, 64, true}, f64, 1, 0, false, {0.5f, -0.25f}},
        {"mono to both sides", {44100, 1, 16, false}, mono, 2, 1, false, {0.25f, 0.25f}},
        {"third channel ignored", {48000, 3, 32, true}, threeChannels, 2, 1, false, {0.3f, 0.4f}},
        {"24-bit is silence", {48000, 2, 24, false}, s24, 2, 1, false, {}},
        {"silent packet", {48000, 2, 32, true}, f32, 2, 0, true, {}},
        {"index past the packet", {48000, 2, 32, true}, f32, 2, 2, false, {}},
    };
    for (const auto& c : cases) {
        const SoundPacket packet{c.bytes.data(), c.frames, c.silent};
        // The index counts frames, not samples: frame 1 of a stereo packet begins at its third
        // sample.
        EXPECT_EQ(convertFrame(c.format, packet, c.index), c.expected) << c.name;
    }
}

TEST(PcSoundResampler, From44100Gives160SamplesFor147) {
    Resampler resampler(44100);
    std::vector<float> pcm;
    resampler.push({0, 0}, pcm);  // the first input also gives the start-up sample
    for (int block = 0; block < 20; ++block) {
        const auto before = pcm.size();
        for (int i = 0; i < 147; ++i) resampler.push({0.5f, -0.5f}, pcm);
        // Samples are interleaved, so half the floats make the count per channel. 147 * 48000 /
        // 44100 = 160, and a block may be one off because the position between inputs carries
        // over.
        EXPECT_NEAR(static_cast<double>(pcm.size() - before) / 2, 160, 1) << "block " << block;
    }
    // Over many blocks the count does not drift.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 2, 20 * 160 + 1, 2);
}

TEST(PcSoundResampler, InterpolatesLinearlyAndPassesThrough48kHz) {
    Resampler same(48000);
    std::vector<float> pcm;
    same.push({0.5f, -0.5f}, pcm);
    same.push({0.25f, 0.75f}, pcm);
    // The leading pair of zeros is the start-up sample, so two inputs give three pairs; after it
    // the input comes through unchanged.
    EXPECT_EQ(pcm, (std::vector<float>{0, 0, 0.5f, -0.5f, 0.25f, 0.75f}));

    Resampler up(24000);  // two outputs per input: the second halfway between inputs
    pcm.clear();
    up.push({0, 0}, pcm);
    // Throws away the start-up output, so that only the step from 0 to 1 is looked at.
    pcm.clear();
    up.push({1.0f, -1.0f}, pcm);
    EXPECT_EQ(pcm, (std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f}));

    Resampler none(0);  // a source with no rate gives nothing instead of spinning
    pcm.clear();
    none.push({1, 1}, pcm);
    EXPECT_TRUE(pcm.empty());
}

TEST(PcSoundSchedule, LateTicksCatchUpOnlyPast200ms) {
    struct Case {
        std::chrono::milliseconds tick, now, expected;
    };
    const Case cases[] = {
        {0ms, 0ms, 20ms},        // on time
        {0ms, 19ms, 20ms},       // within the tick
        {0ms, 220ms, 20ms},      // exactly 200 ms late keeps the schedule, frames catch up
        {0ms, 221ms, 221ms},     // more than 200 ms late starts again from now
        {1000ms, 5000ms, 5000ms},
    };
    // The next tick counts from the previous tick, not from now, so small delays do not add up.
    // From tick 0 the next is due at 20 ms, yet the schedule is kept until now passes 220 ms.
    for (const auto& c : cases)
        EXPECT_EQ(nextTick(c.tick, c.now), std::chrono::nanoseconds(c.expected))
            << c.tick.count() << " " << c.now.count();
}

TEST(PcSoundSchedule, FramesArePaddedAndBacklogPast200msIsDropped) {
    std::array<float, kFrameFloats> frame{};
    // A value that no input has, so a part of the frame left unwritten would show.
    frame.fill(9);
    // Shorter than a frame: the rest must be filled with zeros.
    std::vector<float> pcm(100, 0.5f);
    takeFrame(pcm, frame);
    EXPECT_EQ(frame[99], 0.5f);
    EXPECT_EQ(frame[100], 0.0f);
    EXPECT_EQ(frame.back(), 0.0f);
    EXPECT_TRUE(pcm.empty());

    std::vector<float> exactly(kFrameFloats + kBacklogFloats);  // leaves exactly 200 ms behind
    for (std::size_t i = 0; i < exactly.size(); ++i) exactly[i] = static_cast<float>(i);
    takeFrame(exactly, frame);
    // The oldest samples leave first: the frame ends at kFrameFloats - 1 and the backlog goes on
    // with the next value.
    EXPECT_EQ(frame.back(), static_cast<float>(kFrameFloats - 1));
    ASSERT_EQ(exactly.size(), kBacklogFloats);
    EXPECT_EQ(exactly.front(), static_cast<float>(kFrameFloats));

    // One stereo pair more than the limit. The whole backlog is then dropped, not just the excess,
    // while the frame itself is still filled.
    std::vector<float> over(kFrameFloats + kBacklogFloats + 2, 0.25f);
    takeFrame(over, frame);
    EXPECT_EQ(frame.back(), 0.25f);
    EXPECT_TRUE(over.empty());
}

// One callback call; the timestamp is in seconds.
struct Sent {
    std::vector<uint8_t> packet;
    double timestamp;
};

// A PcSound on virtual time with a scripted source.
class PcSoundTest : public ::testing::Test {
protected:
    PcSoundTest() {
        auto clockOwned = std::make_unique<FakePacingClock>();
        // Keeps a plain pointer before ownership moves into the PcSound; it may be used only while
        // sound exists.
        clock = clockOwned.get();
        sound = std::make_unique<PcSound>(
            [this](const std::vector<uint8_t>& packet, double timestamp) {
                // Guards sent, which the callback fills while the test may be reading it.
                std::lock_guard lock(mutex);
                sent.push_back({packet, timestamp});
            },
            sources, std::move(clockOwned));
    }
    // Members are destroyed in reverse order, so sent and mutex go before sound. Stopping here
    // first keeps a late callback from using them.
    ~PcSoundTest() override { sound->stop(); }

    std::vector<Sent> sentCopy() {
        std::lock_guard lock(mutex);
        return sent;
    }
    void setFormat(SoundFormat format) {
        std::lock_guard lock(sources->state->mutex);
        sources->state->format = format;
    }

    testing::LogCapture log;
    // Shared with the PcSound, so a test can change the state or read the opened targets while it
    // runs.
    std::shared_ptr<FakeSoundSourceFactory> sources = std::make_shared<FakeSoundSourceFactory>();
    FakePacingClock* clock = nullptr;
    std::unique_ptr<PcSound> sound;
    std::mutex mutex;
    std::vector<Sent> sent;
};

TEST_F(PcSoundTest, SilenceStillSendsAPacketEvery20ms) {
    setFormat({48000, 2, 32, true});
    sound->start();
    clock->runUntil(1s);
    const auto packets = sentCopy();
    // Ticks from 0 to 0.98 s make 50 packets; the one due exactly at 1 s may or may not be in.
    ASSERT_GE(packets.size(), 50u);
    ASSERT_LE(packets.size(), 51u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_FALSE(packets[i].packet.empty());
        // Timestamps start at 0 and grow by 20 ms even though the source delivers no sound.
        EXPECT_NEAR(packets[i].timestamp, 0.02 * static_cast<double>(i), 1e-9);
    }
    EXPECT_TRUE(log.has("audio: capturing the PC's sound (48000 Hz, 2 ch, float)"));
}

TEST_F(PcSoundTest, MutingStopsPacketsButKeepsTheTimeline) {
    sound->start();
    clock->runUntil(1s);
    const auto beforeMute = sentCopy().size();
    sound->setSoundOn(false);
    clock->runUntil(2s);
    // Time goes on for a second with no packet sent.
    EXPECT_EQ(sentCopy().size(), beforeMute);
    sound->setSoundOn(true);
    clock->runUntil(3s);
    const auto packets = sentCopy();
    ASSERT_GT(packets.size(), beforeMute);
    // The first packet after the mute carries the time of its tick, not the time the mute began.
    EXPECT_NEAR(packets[beforeMute].timestamp, 2.0, 0.021);
    EXPECT_NEAR(packets.back().timestamp - packets[beforeMute].timestamp,
                0.02 * static_cast<double>(packets.size() - beforeMute - 1), 1e-9);
}

TEST_F(PcSoundTest, TargetChangesAndLostDevicesReopenTheSource) {
    setFormat({44100, 1, 16, false});
    sound->setTarget(0);
    sound->start();
    clock->runUntil(100ms);
    EXPECT_TRUE(log.has("audio: capturing the PC's sound (44100 Hz, 1 ch, 16-bit)"));

    setFormat({48000, 2, 16, false, true});
    // A new target while running makes the source close and open again, now for one process.
    sound->setTarget(4321);
    clock->runUntil(200ms);
    EXPECT_TRUE(log.has("audio: the source or the playback device changed; reopening"));
    EXPECT_TRUE(log.has("audio: capturing only the shared app's sound (process 4321 and its children)"));

    {
        std::lock_guard lock(sources->state->mutex);
        // Has the source report a change although the target stays the same, which is why 4321
        // appears twice below.
        sources->state->changeOnNextRead = true;
    }
    clock->runUntil(300ms);
    EXPECT_EQ(sources->openedTargets(), (std::vector<int>{0, 4321, 4321}));
    // The timeline runs on through the reopens.
    const auto packets = sentCopy();
    // 300 ms hold 15 ticks of 20 ms; the bound lets one be missing at the end.
    ASSERT_GE(packets.size(), 14u);
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_NEAR(packets[i].timestamp - packets[i - 1].timestamp, 0.02, 1e-9);
}

TEST_F(PcSoundTest, AFailedOpenIsTriedAgainEverySecond) {
    {
        std::lock_guard lock(sources->state->mutex);
        sources->state->openFails = true;
    }
    sound->start();
    clock->runUntil(3500ms);
    // Tries at 0, 1, 2 and 3 s.
    EXPECT_EQ(sources->openedTargets().size(), 4u);
    EXPECT_TRUE(sentCopy().empty());
    {
        std::lock_guard lock(sources->state->mutex);
        sources->state->openFails = false;
    }
    clock->runUntil(4500ms);
    // The try at 4 s succeeds, so only one more is made.
    EXPECT_EQ(sources->openedTargets().size(), 5u);
    EXPECT_FALSE(sentCopy().empty());
}

// The strongest frequency of `samples` at 48 kHz among whole hertz in [lo, hi], by a direct DFT.
double strongestFrequency(const std::vector<float>& samples, int lo, int hi) {
    // Sums the samples against a cosine and a sine, so the phase of the tone does not matter.
    // Frequencies are tried in steps of 5 Hz from lo, and only those can be returned; 440 is
    // reached from 200. Starting bestPower below zero makes even silence return lo.
    double best = 0, bestPower = -1;
    for (int f = lo; f <= hi; f += 5) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double angle = 2 * std::numbers::pi * f * static_cast<double>(i) / 48000;
            re += samples[i] * std::cos(angle);
            im += samples[i] * std::sin(angle);
        }
        if (re * re + im * im > bestPower) bestPower = re * re + im * im, best = f;
    }
    return best;
}

TEST_F(PcSoundTest, A44100HzMonoToneArrivesAsTheSameToneOnBothChannels) {
    setFormat({44100, 1, 16, false});
    {
        // 150 ms of 440 Hz, queued before the first read (more would be dropped as backlog).
        std::vector<int16_t> tone(6615);
        // 44100 * 0.15 = 6615 samples, with a peak of 12000 / 32768, about 0.37.
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 44100));
        std::lock_guard lock(sources->state->mutex);
        sources->state->pending.push_back({bytesOf(tone), tone.size(), false});
    }
    sound->start();
    clock->runUntil(180ms);
    const auto packets = sentCopy();
    ASSERT_GE(packets.size(), 5u);

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_NE(decoder, nullptr);
    std::vector<float> left, right, pcm(2 * kFrameSamples);
    // The decoder carries state from packet to packet, so they go through one decoder in the order
    // sent.
    for (const auto& p : packets) {
        const int n = opus_decode_float(decoder, p.packet.data(), static_cast<opus_int32>(p.packet.size()),
                                        pcm.data(), kFrameSamples, 0);
        // A packet holds exactly one 20 ms frame, counted per channel.
        ASSERT_EQ(n, kFrameSamples);
        for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]), right.push_back(pcm[2 * i + 1]);
    }
    opus_decoder_destroy(decoder);
    // Skip the codec's start-up, look at 100 ms of the tone.
    ASSERT_GE(left.size(), 6000u);
    // Skips 1200 samples, 25 ms, and keeps the next 4800, which are 100 ms at 48 kHz.
    const std::vector<float> l(left.begin() + 1200, left.begin() + 6000), r(right.begin() + 1200, right.begin() + 6000);
    EXPECT_EQ(strongestFrequency(l, 200, 1000), 440);
    EXPECT_EQ(strongestFrequency(r, 200, 1000), 440);
    double difference = 0, energy = 0;
    for (std::size_t i = 0; i < l.size(); ++i) difference += std::abs(l[i] - r[i]), energy += std::abs(l[i]);
    // The mean size of a sine is 2 / pi of its peak, here about 0.23, so 0.1 leaves room for
    // coding loss but rules out near silence.
    EXPECT_GT(energy / static_cast<double>(l.size()), 0.1);
    // Coding may make the sides differ slightly, but by less than 5 percent of the left side's
    // total.
    EXPECT_LT(difference, 0.05 * energy);
}

}  // namespace
}  // namespace kavri_host
