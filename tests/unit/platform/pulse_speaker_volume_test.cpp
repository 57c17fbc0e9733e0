/*
 * Checks the speaker volume object against a private PulseAudio server. The server's own commands
 * set the default sink and the object reads it; then the object sets level and mute and reads both
 * back. A second test names a server socket that does not exist and expects each call to fail.
 */
#include "platform/pc_actions.h"

#include "support/pulse_server.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

TEST(PulseSpeakerVolumeTest, TheDefaultSinkIsReadAndSet) {
    testing::PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    auto volume = platform::makePulseSpeakerVolume();

    ASSERT_EQ(pulse.ctl({"set-sink-volume", "@DEFAULT_SINK@", "150%"}), 0);
    auto state = volume->read();
    ASSERT_TRUE(state);
    EXPECT_NEAR(state->level, 1.5, 0.01) << "above normal is read as it is; the reply caps it";

    // The channels start apart, so 0.8 read back is neither old value.
    ASSERT_EQ(pulse.ctl({"set-sink-volume", "@DEFAULT_SINK@", "50%", "25%"}), 0);
    ASSERT_TRUE(volume->setLevel(0.8));
    ASSERT_TRUE(volume->setMuted(true));
    state = volume->read();
    ASSERT_TRUE(state);
    EXPECT_NEAR(state->level, 0.8, 0.01);
    EXPECT_TRUE(state->muted);
    ASSERT_TRUE(volume->setMuted(false));
    EXPECT_FALSE(volume->read()->muted);
}

TEST(PulseSpeakerVolumeTest, NoServerIsNoSpeaker) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kavri-pulse", 1);
    auto volume = platform::makePulseSpeakerVolume();
    EXPECT_FALSE(volume->read());
    EXPECT_FALSE(volume->setLevel(0.5));
    EXPECT_FALSE(volume->setMuted(true));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kavri_host
