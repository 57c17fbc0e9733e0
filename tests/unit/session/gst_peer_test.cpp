#include "session/gst_peer.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <regex>

// GStreamer and GLib keep process-wide allocations (type system, plugin registry, thread pools) that
// they never free; their stacks end in g_malloc without further frames, so they can only be named by
// library. The build/close benchmark watches this facade's own memory over 50 cycles instead.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}

namespace kavri_host {
namespace {

using kavri_host::testing::eventually;

// The peer library's own offer, before any viewer: what the host would send.
TEST(GstPeer, OfferCarriesTheTracksAsTheViewerExpectsThem) {
    GstPeerFactory factory;
    std::atomic<bool> gathered{false};
    PeerEvents events;
    events.onGatheringComplete = [&] { gathered = true; };
    IceConfiguration ice;
    ice.localAddresses = {"127.0.0.1"};
    auto peer = factory.create(PeerSetup{ice, 0x4B480001}, events);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->state(), PeerState::New);
    EXPECT_FALSE(peer->localDescription().has_value());
    peer->setLocalDescription();
    ASSERT_TRUE(eventually([&] { return gathered.load(); }, std::chrono::seconds(10)));
    const auto sdp = peer->localDescription();
    ASSERT_TRUE(sdp.has_value());
    const std::string& text = *sdp;

    const auto has = [&](const std::string& line) { return text.find(line + "\r\n") != std::string::npos; };
    EXPECT_TRUE(has("a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1")) << text;
    EXPECT_TRUE(has("a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1")) << text;
    EXPECT_TRUE(has("a=rtpmap:96 H264/90000"));
    EXPECT_TRUE(has("a=rtpmap:111 OPUS/48000/2"));
    EXPECT_TRUE(has("a=mid:video"));
    EXPECT_TRUE(has("a=mid:audio"));
    EXPECT_TRUE(has("a=msid:kavri-host kavri-host-video"));
    EXPECT_TRUE(has("a=msid:kavri-host kavri-host-audio"));
    EXPECT_TRUE(has("a=ssrc:1263009793 cname:kavri-host-video"));  // 0x4B480001
    EXPECT_TRUE(has("a=ssrc:1263009793 msid:kavri-host kavri-host-video"));
    EXPECT_TRUE(has("a=ssrc:1263010049 cname:kavri-host-audio"));  // + 256
    EXPECT_TRUE(has("a=ssrc:1263010049 msid:kavri-host kavri-host-audio"));
    EXPECT_TRUE(has("a=rtcp-fb:96 nack pli"));
    EXPECT_TRUE(has("a=sendonly"));
    // Only the video asks for pictures to be shown without a smoothing delay.
    const auto extmap = text.find("a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
    ASSERT_NE(extmap, std::string::npos) << text;
    EXPECT_EQ(text.rfind("m=", extmap), text.find("m=video"));
    EXPECT_EQ(text.find("playout-delay", text.find('\n', extmap)), std::string::npos);
    EXPECT_TRUE(text.find("m=application") != std::string::npos);
    EXPECT_TRUE(text.find("127.0.0.1") != std::string::npos);
    EXPECT_FALSE(std::regex_search(text, std::regex("webrtctransceiver|cname:user")));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));

    // Nothing is open before a viewer answers: media and control are refused, not queued.
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_FALSE(peer->controlOpen());
    EXPECT_FALSE(peer->sendControlText("{}"));
    EXPECT_EQ(peer->bufferedAmount(), 0u);
    EXPECT_EQ(peer->rttMs(), -1);
    EXPECT_FALSE(peer->setRemoteAnswer("not sdp").empty());
    peer->close();
    peer->close();
    EXPECT_NE(peer->sendVideo(unit, sizeof unit, 0.0), "");
}

// The encoder and the control handlers keep sending while the channel loop replaces the peer.
TEST(GstPeer, SendsRacingACloseAreRefusedWithoutTouchingFreedElements) {
    GstPeerFactory factory;
    for (int round = 0; round < 3; ++round) {
        auto peer = factory.create(PeerSetup{IceConfiguration{}, 0x4B480000}, PeerEvents{});
        ASSERT_NE(peer, nullptr);
        peer->setLocalDescription();
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread sender([&] {
            const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
            while (!stop) {
                peer->sendVideo(unit, sizeof unit, calls * 0.033);
                peer->sendAudio(unit, sizeof unit, calls * 0.02);
                peer->sendControlBinary(unit, sizeof unit);
                (void)peer->bufferedAmount();
                (void)peer->localDescription();
                ++calls;
            }
        });
        ASSERT_TRUE(eventually([&] { return calls.load() > 10; }));
        peer->close();
        const int atClose = calls.load();
        ASSERT_TRUE(eventually([&] { return calls.load() > atClose + 10; }));
        stop = true;
        sender.join();
        const uint8_t unit[] = {0, 0, 0, 1};
        EXPECT_EQ(peer->sendVideo(unit, sizeof unit, 1.0), "closed");
        EXPECT_FALSE(peer->localDescription().has_value());
    }
}

}  // namespace
}  // namespace kavri_host
