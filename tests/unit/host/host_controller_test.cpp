/*
 * Runs whole sharing periods of HostController with the channel, peers, capture, encoder, sound
 * and desktop replaced by fakes. The controller works on its own thread, and its sleep function
 * runs one script step per loop iteration, so steps can act as the viewer between two passes of
 * the loop. A typical test queues a hello, sets the script, calls start(), waits for the script,
 * calls stop() and then reads what the fakes and steps recorded. Loop time, picture pacing and
 * sound pacing are separate virtual clocks that tests move by hand. The silent service test
 * instead uses the real clients against a port that does not answer.
 */
#include "host/host_controller.h"

#include "fakes/fake_channel_client.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_input_device.h"
#include "fakes/fake_pacing_clock.h"
#include "fakes/fake_pc_actions.h"
#include "fakes/fake_screen_grabber.h"
#include "fakes/fake_sound_source.h"
#include "fakes/fake_video_encoder.h"
#include "support/child_process.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"
#include "cloud/account_client.h"
#include "cloud/messaging_channel_api.h"
#include "unit/media/share_jpeg_decode.h"
#include "fakes/fake_peer.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChannelClient;
using nlohmann::json;
using testing::FakePeerFactory;

// A clipboard that counts the ones alive.
class CountedClipboard : public fakes::FakeClipboard {
public:
    // The counter belongs to the fixture and must outlive the clipboard. It does, as the
    // controller that keeps the clipboard is the fixture's last member and is destroyed first.
    explicit CountedClipboard(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~CountedClipboard() override { --alive_; }

private:
    std::atomic<int>& alive_;
};

// A controller whose run is made of fakes; the script runs on the worker thread once per loop
// iteration, so it may touch the fakes without locks.
class HostControllerTest : public ::testing::Test {
protected:
    // Wires the fakes through functions that capture the fixture and read its members when they
    // are called. What a test sets before start(), such as connects, pulls or windows, therefore
    // reaches the run.
    HostControllerTest() {
        grabbers->addMonitor("LEFT", screen);
        grabbers->addMonitor("RIGHT", std::make_shared<testing::FakeScreenSource>(platform::PictureSize{640, 360}));
        monitor.name = "LEFT";
        monitor.rect = {0, 0, 640, 360};
        // The same id is given to the fake input device's monitor below, so that pointer positions
        // can be mapped on the shared screen.
        monitor.id = 77;
        target.monitor = monitor;
        target.displayName = "Entire screen";
        options.channelName = "pc";
        // With a saved session the first join tries "saved" and asks for a fresh session only if
        // that is refused.
        options.sessionId = "saved";

        HostDependencies deps;
        deps.makeClient = [this](const Options&) {
            auto made = std::make_unique<FakeChannelClient>();
            // Copied, not moved: each client made during a test starts with the full set of queued
            // answers, which is how a re-join can succeed again.
            made->connects = connects;
            made->pulls = pulls;
            made->silent = silentClients;
            ++clientsMade;
            // The client dies inside the run, so its records are saved into the fixture as it
            // goes. They are added without a lock and are meant to be read after stop().
            made->onDestroy = [this](const FakeChannelClient& gone) {
                ++clientsGone;
                disconnects.insert(disconnects.end(), gone.disconnects.begin(), gone.disconnects.end());
                pushes.insert(pushes.end(), gone.pushes.begin(), gone.pushes.end());
            };
            return made;
        };
        deps.makePeers = [this] { return peers; };
        deps.grabbers = grabbers;
        deps.makePipeline = [this](int fps, int kbps, EncodedOutput output) {
            // The clock moves into the pipeline, and the plain pointer is kept so that tests can
            // move its time. It is valid only while a run has its pipeline.
            auto clock = std::make_unique<testing::FakePacingClock>();
            pacing = clock.get();
            // The encoder's script is shared, so a test can read the encoded pictures from outside
            // the pipeline.
            return std::make_unique<VideoPipeline>(fps, kbps, std::move(output),
                                                   std::make_unique<testing::FakeVideoEncoder>(encoder), std::move(clock));
        };
        deps.makeInputDevice = [this] {
            auto device = std::make_unique<fakes::FakeInputDevice>();
            device->monitors[77] = {0, 0, 640, 360};
            input = device.get();
            return device;
        };
        deps.makeClipboard = [this] {
            auto made = std::make_unique<CountedClipboard>(clipboardsAlive);
            ++clipboardsMade;
            // Stays valid after the run as well, since the controller keeps the clipboard until it
            // is destroyed itself.
            clipboard = made.get();
            return made;
        };
        deps.makeSound = [this](PcSound::PacketFunction onPacket) {
            auto clock = std::make_unique<testing::FakePacingClock>();
            soundClock = clock.get();
            return std::make_unique<PcSound>(std::move(onPacket), sounds, std::move(clock));
        };
        deps.openDesktop = [this] {
            auto desktop = std::make_unique<fakes::FakeDesktop>();
            desktop->windowList = windows;
            // The second monitor sits directly to the right of the first, at x 640. The id
            // "screen:2" picks it.
            platform::Monitor right = monitor;
            right.name = "RIGHT";
            right.rect.x = 640;
            right.id = 78;
            desktop->monitorList = {monitor, right};
            return desktop;
        };
        // Time moves only when the test says.
        deps.time.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load())); };
        deps.time.sleep = [this](std::chrono::milliseconds) {
            // The index goes up before the step is called, so a step does not run twice and
            // scriptDone() turns true as the last step begins, not when it ends. The requested
            // pause is ignored.
            if (script && iteration < script->size()) (*script)[iteration++]();
            // A short real pause, so the loop does not spin at full speed while a test waits for
            // another thread.
            std::this_thread::sleep_for(1ms);
        };
        // Shared with the fixture, so a pending shutdown or restart can outlast a single run.
        deps.powerTimer = powerTimer;
        controller = std::make_unique<HostController>(std::move(deps));
    }

    // Without a script this stays false, so waiting on it makes sense only after script has been
    // set.
    bool scriptDone() const { return script && iteration >= script->size(); }

    // Lets the pipeline's virtual time run, a step at a time, until the condition holds.
    template <typename Condition>
    bool paceUntil(Condition condition, std::chrono::milliseconds step = 100ms) {
        return testing::eventually([&] {
            // The clock takes an absolute time, so the reached time is kept in the fixture and
            // grows with each try. Needs a live pipeline, so call it from a script step.
            pacing->runUntil(paced += step);
            return condition();
        });
    }

    // The first pull brings this hello from "phone-1".
    void viewerGreets(const json& hello) {
        zolta::messaging::PullResult pull;
        pull.globalOffset = 1;
        zolta::messaging::ChannelMessage message;
        message.from = "phone-1";
        message.type = zolta::messaging::MessageType::WEBRTC_SIGNALING;
        message.content = hello.dump();
        pull.messages = {message};
        // Clients copy this list when they are made, so the greeting must be set before start().
        pulls = {pull};
    }
    // Script steps that connect the greeting viewer with an open control channel.
    std::vector<std::function<void()>> connectViewer() {
        // Two steps and not one: the loop gets a pass in between to send the offer before the peer
        // reports that it is connected. The hello must have arrived by the first step, as that
        // step needs a peer.
        return {
            [this] { peers->last().events.onGatheringComplete(); },
            [this] {
                // Marked open before the events, since the controller answers the opening with an
                // info message that needs an open channel.
                peers->last().channelOpen = true;
                peers->last().become(PeerState::Connected);
                peers->last().events.onControlOpen();
            },
        };
    }

    testing::LogCapture log;
    // Milliseconds on the loop's clock, one hour at the start. Atomic because the loop's thread
    // reads it while a test may move it.
    std::atomic<int64_t> clockMs{3'600'000};
    std::shared_ptr<testing::FakeScreenSource> screen =
        std::make_shared<testing::FakeScreenSource>(platform::PictureSize{640, 360});
    std::shared_ptr<testing::FakeVideoEncoder::Script> encoder = std::make_shared<testing::FakeVideoEncoder::Script>();
    testing::FakePacingClock* pacing = nullptr;  // lives as long as the run's pipeline
    testing::FakePacingClock* soundClock = nullptr;  // lives as long as the run's sound
    std::shared_ptr<testing::FakeSoundSourceFactory> sounds = std::make_shared<testing::FakeSoundSourceFactory>();
    std::vector<platform::WindowInfo> windows;
    std::chrono::nanoseconds paced{0};           // how far the pipeline's virtual time may run
    std::shared_ptr<testing::FakeScreenGrabberFactory> grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
    std::shared_ptr<FakePeerFactory> peers = std::make_shared<FakePeerFactory>();
    std::shared_ptr<fakes::FakePowerControl> powerControl = std::make_shared<fakes::FakePowerControl>();
    std::shared_ptr<PowerTimer> powerTimer = std::make_shared<PowerTimer>(powerControl);
    platform::Monitor monitor;
    ShareTarget target;
    Options options;
    // One successful join for each client. Tests that need a refusal or a second answer replace
    // the list.
    std::deque<zolta::messaging::ConnectResult> connects = {FakeChannelClient::joined("saved")};
    std::deque<zolta::messaging::PullResult> pulls;
    std::vector<std::string> disconnects;
    std::vector<FakeChannelClient::Push> pushes;
    fakes::FakeInputDevice* input = nullptr;  // lives as long as the run
    std::atomic<int> clipboardsMade{0};
    std::atomic<int> clipboardsAlive{0};
    fakes::FakeClipboard* clipboard = nullptr;
    // Left empty, the loop just runs on without steps.
    std::optional<std::vector<std::function<void()>>> script;
    // Not set back between runs. A test that starts a second run therefore clears the script and
    // does not expect it to begin again.
    std::atomic<size_t> iteration{0};
    bool silentClients = false;
    std::atomic<int> clientsMade{0};
    std::atomic<int> clientsGone{0};
    // Declared last so that it is destroyed first, while the members its functions refer to still
    // exist.
    std::unique_ptr<HostController> controller;
};

// A service that takes connections and never answers: stop ends the run at once, whether it waits
// for the account service or for the channel.
TEST(HostControllerStop, EndsARunWaitingOnASilentServiceAtOnce) {
    testing::LogCapture log;
    testing::SilentPort silent;
    for (const bool accountSilent : {true, false}) {
        SCOPED_TRACE(accountSilent ? "account service" : "channel");
        HostDependencies deps = defaultHostDependencies();
        std::atomic<int> clients{0};
        // The canceller is copied into the function and again below, because deps is moved into
        // the controller. All clients share the one canceller, through which stop() can end a
        // request that is still waiting.
        deps.makeClient = [&, canceller = deps.canceller](const Options&) -> std::unique_ptr<ChannelClient> {
            ++clients;
            // The real channel client, so it is a true network wait that has to be broken off.
            return std::make_unique<zolta::messaging::MessagingChannelApi>(silent.url(), "key", canceller);
        };
        const auto canceller = deps.canceller;
        HostController controller(std::move(deps));
        HostController::Hooks hooks;
        const auto account = std::make_shared<AccountClient>(silent.url(), canceller);
        std::atomic<bool> asked{false};
        hooks.prepare = [&, account](Options& options, std::string& error) {
            asked = true;
            // For the channel case the account step succeeds at once, which lets the run get as
            // far as the channel's client.
            if (!accountSilent) {
                options.channelName = "pc";
                options.channelPassword = "pw";
                return true;
            }
            // Blocks on the silent port until it is cancelled. Its error is passed on as the run's
            // error, yet the status must stay without one after a stop.
            const ChannelGrant grant = account->fetchChannel({"pc-1", "credential"});
            error = grant.error;
            return grant.ok;
        };
        controller.setHooks(hooks);
        Options options;
        options.messagingBaseUrl = silent.url();
        controller.start(options, ShareTarget{});
        // Shows how far the run has come: asked is enough when the account is silent, otherwise a
        // channel client must have been made too.
        ASSERT_TRUE(testing::eventually([&] { return asked && (accountSilent || clients > 0); }, 10s));
        std::this_thread::sleep_for(100ms);  // into the request's wait

        const auto stopping = std::chrono::steady_clock::now();
        controller.stop();
        // Well under a second when unloaded; the slack keeps a busy sanitizer build from failing it.
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
        EXPECT_FALSE(controller.status().running);
        EXPECT_EQ(controller.status().error, "") << "a stop is no failure";
    }
}

// Each re-join after a quiet channel asks for the channel again and frees the client it replaces.
TEST_F(HostControllerTest, RejoinsFetchTheChannelAgainAndKeepOneClient) {
    silentClients = true;
    // Each new client copies this one answer, so every re-join succeeds and then falls silent
    // again.
    connects = {FakeChannelClient::joined("saved")};
    std::atomic<int> prepared{0};
    HostController::Hooks hooks;
    hooks.prepare = [&](Options& options, std::string&) {
        // The hook runs before the first join and again for each re-join, so the number counts how
        // often the channel was asked for.
        options.channelName = "pc-" + std::to_string(++prepared);
        return true;
    };
    controller->setHooks(hooks);
    std::vector<std::function<void()>> steps;
    std::vector<int> liveClients;
    for (int i = 0; i < 4; ++i) {
        steps.push_back([this, &liveClients] {
            liveClients.push_back(clientsMade - clientsGone);
            // The loop gives up on a quiet channel after 10 s; 11 s is past that in a single step.
            clockMs += 11'000;  // quiet past the limit: the next iteration joins again
        });
    }
    script = steps;
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    ASSERT_TRUE(testing::eventually([&] { return clientsMade >= 4; }, 10s));
    controller->stop();
    // Taken on the loop's thread, between its requests: one client at a time. Read once that thread
    // has ended, since a last step may still be running after the script looked done.
    for (const int live : liveClients) EXPECT_EQ(live, 1);
    // The first join and three re-joins. The wait above was for four clients, and further ones are
    // allowed.
    EXPECT_GE(prepared, 4);
    // Stopping also frees the client in use, so none is left over from the run.
    EXPECT_EQ(clientsGone, clientsMade.load());
}

TEST_F(HostControllerTest, FailuresBeforeTheLoopEndTheRunWithTheirReason) {
    // What to break before the start, and the reason the status must then show.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"prepare",
         [&] {
             HostController::Hooks hooks;
             hooks.prepare = [](Options&, std::string& error) {
                 error = "Sign in first.";
                 return false;
             };
             controller->setHooks(hooks);
         },
         "Sign in first."},
        {"join", [&] { connects = {FakeChannelClient::refused("gone"), FakeChannelClient::refused("no such channel")}; },
         "connect failed: no such channel"},
        {"join without text", [&] { connects = {}; }, "connect failed"},
        {"capture", [&] { target.displayName = "Editor"; target.monitor->name = "NOWHERE"; }, "could not capture Editor"},
        {"capture unnamed", [&] { target.displayName = ""; target.monitor->name = "NOWHERE"; }, "could not capture that window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the working join that an earlier case may have replaced, before arrange()
        // breaks something new.
        connects = {FakeChannelClient::joined("saved")};
        c.arrange();
        controller->start(options, target);
        // A stop would end the run before its failure: the failure is awaited first.
        ASSERT_TRUE(testing::eventually([&] { return !controller->status().running; }, 10s));
        controller->stop();
        const HostStatus status = controller->status();
        EXPECT_EQ(status.error, c.error);
        EXPECT_TRUE(log.has("host: " + c.error));
        // Removes the failing prepare hook, which would otherwise end the later cases before they
        // reach their own failure.
        controller->setHooks({});
    }
    // Each failed capture left the channel first.
    EXPECT_EQ(disconnects, (std::vector<std::string>{"saved", "saved"}));
}

TEST_F(HostControllerTest, OneSharingPeriodFromHelloToControlAndBack) {
    viewerGreets(json{{"type", "kavri-host-hello"}, {"device", "Pixel 9"}});
    std::vector<HostStatus> seen;
    size_t injected = 0;
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] {
            // Sets a restart ten minutes ahead. The status is read one step later, after the loop
            // has had a pass to take the timer over.
            peers->last().events.onControlText(json{{"t", "power"}, {"action", "restart"}, {"inSeconds", 600}}.dump());
        },
        [&] { seen.push_back(controller->status()); },
        [&] {
            peers->last().events.onControlText(json{{"t", "move"}, {"x", 0.5}, {"y", 0.5}}.dump());
            // Injected by the injector's own thread; the next tick then counts it.
            EXPECT_TRUE(testing::eventually([&] { return input->sends == 1; }, 10s));
        },
        [&] {
            seen.push_back(controller->status());
            // Read first and switched after, so this status still shows control as allowed and the
            // next one shows the change.
            controller->setControlAllowed(false);
        },
        [&] {
            seen.push_back(controller->status());
            // The input device goes away with the run, so its count is copied while the run is
            // still alive.
            injected = input->calls.size();
        },
        [] {},
    });
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    // The first stop finds no earlier one to report and returns false; the repeated call at the
    // end returns true.
    EXPECT_FALSE(controller->stop());
    const HostStatus after = controller->status();

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].running);
    EXPECT_TRUE(seen[0].connected);
    EXPECT_EQ(seen[0].viewer, "phone-1");
    EXPECT_EQ(seen[0].viewerDevice, "Pixel 9");
    EXPECT_EQ(seen[0].powerPending, "restart") << "a timer the phone set shows on the PC";
    // Some seconds may pass between setting the timer and reading it, so a little less than 600 is
    // accepted.
    EXPECT_GT(seen[0].powerSecondsLeft, 590);
    EXPECT_EQ(controller->powerTimer()->pending().action, "restart") << "and outlives the run";
    bool cancelled = false;
    std::string error;
    // Ends the pending restart that outlived the run, and shows that the timer still takes orders
    // without one.
    controller->powerTimer()->handle("cancel", 0, cancelled, error);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(seen[0].channelSession, "saved");
    EXPECT_EQ(seen[0].shareName, "Entire screen");
    EXPECT_EQ(seen[0].builds, 1);
    EXPECT_FALSE(seen[0].controlled);
    // The pointer move is the one input event; the power request before it does not count as
    // input.
    EXPECT_EQ(seen[1].inputEvents, 1u);
    EXPECT_TRUE(seen[1].controlled) << "input just arrived";
    EXPECT_FALSE(seen[2].allowControl);
    EXPECT_FALSE(seen[2].controlled) << "control is off";

    // The phone heard the offer, the full info on open, the pointer, and one info update.
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(json::parse(pushes[0].content)["type"], "offer");
    std::vector<json> texts;
    for (const auto& text : peers->last().texts) texts.push_back(json::parse(text));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0]["t"], "info");
    EXPECT_EQ(texts[0]["control"], true);
    EXPECT_EQ(texts[0]["source"], "Entire screen");
    int updates = 0;
    bool cursor = false;
    for (const auto& text : texts) {
        // Compares the whole message, so just the short update matches. The info sent on opening
        // also holds the PC and the source and is not counted.
        updates += text == json{{"t", "info"}, {"control", false}};
        cursor = cursor || text["t"] == "cursor";
    }
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(cursor);
    EXPECT_EQ(injected, 1u);

    EXPECT_FALSE(after.running);
    EXPECT_TRUE(after.error.empty());
    EXPECT_EQ(disconnects, std::vector<std::string>{"saved"});
    EXPECT_TRUE(log.has("host: connected with the saved session"));
    EXPECT_TRUE(log.has("host: stopped"));
    EXPECT_TRUE(controller->stop()) << "stopping twice reports the earlier stop";
}

TEST_F(HostControllerTest, PickedSourceIsSharedOnTheNextTickAndTheViewerHearsItsName) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    std::vector<ShareTarget> changed;
    HostController::Hooks hooks;
    hooks.onShareTargetChanged = [&](const ShareTarget& picked) { changed.push_back(picked); };
    controller->setHooks(hooks);
    std::vector<HostStatus> seen;
    size_t forcedBefore = 0;
    // Hides the fixture's member of the same name; the steps of this test advance this one.
    std::chrono::nanoseconds paced{0};
    // Lets the pipeline encode what was captured so far.
    const auto forcedKeys = [&] {
        // Moves the pipeline on by 100 ms and returns the total of forced key frames so far, so
        // two calls can be compared.
        pacing->runUntil(paced += 100ms);
        size_t forced = 0;
        for (const auto& encode : encoder->encodesCopy()) forced += encode.forced;
        return forced;
    };
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] {
            // Neither an unknown source nor anything while control is off changes what is shared.
            peers->last().events.onControlText(json{{"t", "pick"}, {"id", "screen:3"}}.dump());
            controller->setControlAllowed(false);
        },
        [&] { peers->last().events.onControlText(json{{"t", "pick"}, {"id", "screen:2"}}.dump()); },
        [&] {
            seen.push_back(controller->status());
            controller->setControlAllowed(true);
            // Waits for a first encoded picture, so that forcedBefore is a real starting count.
            // The key frame looked for after the switch then has to come on top of it.
            ASSERT_TRUE(testing::eventually([&] {
                forcedBefore = forcedKeys();
                return !encoder->encodesCopy().empty();
            }));
            peers->last().events.onControlText(json{{"t", "pick"}, {"id", "screen:2"}}.dump());
        },
        [&] { seen.push_back(controller->status()); },
        [&] { EXPECT_TRUE(testing::eventually([&] { return forcedKeys() > forcedBefore; })); },
    });
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].shareName, "Entire screen");
    EXPECT_EQ(seen[1].shareName, "Screen 2");
    // One change out of three picks: the unknown screen and the refused pick must not reach the
    // hook.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].displayName, "Screen 2");
    EXPECT_EQ(changed[0].monitorDevice, "RIGHT");
    EXPECT_TRUE(log.has("source: now sharing Screen 2"));
    std::vector<json> sources;
    for (const auto& text : peers->last().texts)
        if (const auto parsed = json::parse(text); parsed["t"] == "source") sources.push_back(parsed);
    EXPECT_EQ(sources, std::vector<json>{(json{{"t", "source"}, {"name", "Screen 2"}})});
}

// The sound starts with the run aimed at the shared window's process, follows a switch to a monitor
// (the whole PC), reaches the viewer's audio track, and ends before the session closes.
TEST_F(HostControllerTest, SoundFollowsTheSharedSourceToTheViewer) {
    platform::WindowInfo window;
    window.handle = 500;
    window.title = "Player";
    window.rect = {10, 10, 320, 200};
    // The process id is what the sound is aimed at while this window is shared.
    window.pid = 4242;
    windows = {window};
    // Without a grabber for the window the run would end with a capture error before any sound
    // starts.
    grabbers->addWindow(500, std::make_shared<testing::FakeScreenSource>(platform::PictureSize{320, 200}));
    ShareTarget shared;
    shared.window = 500;
    shared.windowTitle = "Player";
    shared.displayName = "Player";
    viewerGreets(json{{"type", "kavri-host-hello"}});
    std::chrono::nanoseconds heard{0};
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] { EXPECT_TRUE(testing::eventually([&] { return sounds->openedTargets() == std::vector<int>{4242}; })); },
        [&] {
            // Opened before the switch, so sound packets can reach the viewer's track from here
            // on.
            peers->last().mediaOpen = true;
            peers->last().events.onControlText(json{{"t", "pick"}, {"id", "screen:2"}}.dump());
        },
        [&] {
            EXPECT_TRUE(testing::eventually([&] {
                // Sound is paced by its own clock and moves on 20 ms per try, until the second
                // target is open and a packet has gone out.
                soundClock->runUntil(heard += 20ms);
                return sounds->openedTargets().size() == 2 && peers->last().audioSent() > 0;
            }));
        },
    });
    script.emplace(std::move(steps));
    controller->start(options, shared);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();
    // First the window's process, then 0, which stands for the whole PC. No target may be opened
    // twice.
    EXPECT_EQ(sounds->openedTargets(), (std::vector<int>{4242, 0}));
    EXPECT_TRUE(log.has("audio: capturing the PC's sound (48000 Hz, 2 ch, float)"));
    EXPECT_GT(peers->last().audioSent(), 0u);
}

TEST_F(HostControllerTest, ClipboardTextFromThePhoneOutlivesTheSharingPeriod) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    auto steps = connectViewer();
    steps.push_back([&] {
        peers->last().events.onControlText(json{{"t", "clipboard-set"}, {"s", "from the phone"}}.dump());
    });
    // An empty step, so that the step before it has finished by the time the script counts as
    // done.
    steps.push_back([] {});
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();
    EXPECT_EQ(clipboardsAlive, 1) << "the clipboard's owner went with the sharing period";
    ASSERT_NE(clipboard, nullptr);
    EXPECT_EQ(clipboard->current, "from the phone");

    // The next period uses the same owner.
    script.reset();
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return controller->status().shareName == "Entire screen"; }, 10s));
    controller->stop();
    EXPECT_EQ(clipboardsMade, 1);
    EXPECT_EQ(clipboardsAlive, 1);
    controller.reset();
    // The controller held the last reference to the clipboard, so the owner ends with it.
    EXPECT_EQ(clipboardsAlive, 0);
}

TEST_F(HostControllerTest, FilesReachTheTrayBothWays) {
    testing::TempDir downloads;
    ::setenv("KAVRI_HOST_DOWNLOADS", downloads.path().c_str(), 1);
    // The hooks are called from the run's threads while the test's thread waits for their results.
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> received;
    std::vector<std::string> sent;  // "name ok reason"
    HostController::Hooks hooks;
    hooks.onFileReceived = [&](const std::string& path, uint64_t size) {
        std::lock_guard lock(mutex);
        received.emplace_back(path, size);
    };
    hooks.onFileSent = [&](const std::string& name, bool ok, const std::string& reason) {
        std::lock_guard lock(mutex);
        sent.push_back(name + " " + (ok ? "ok" : "failed") + " " + reason);
    };
    controller->setHooks(hooks);
    // There is no run at all yet, so the call must refuse and not keep the file for later.
    EXPECT_FALSE(controller->sendFile(downloads / "a.txt")) << "no viewer to send to";

    viewerGreets(json{{"type", "kavri-host-hello"}});
    auto steps = connectViewer();
    steps.push_back([&] {
        auto& events = peers->last().events;
        events.onControlText(json{{"__mpFile", true}, {"phase", "start"}, {"id", "abcd1234"}, {"name", "a.txt"}, {"size", 5},
                                  {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}
                                 .dump());
        // A piece is the eight characters of the transfer id followed by the data. "hello" is five
        // bytes, which is the size announced in start.
        const std::string piece = "abcd1234hello";
        events.onControlBinary(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        events.onControlText(json{{"__mpFile", true}, {"phase", "end"}, {"id", "abcd1234"}}.dump());
    });
    steps.push_back([] {});
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }, 10s));
    EXPECT_EQ(received[0], std::make_pair(downloads / "a.txt", uint64_t{5}));

    ASSERT_TRUE(testing::eventually([&] { return controller->status().connected; }, 10s));
    ASSERT_TRUE(controller->sendFile(downloads / "a.txt"));
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& text : peers->last().textsSent())
            if (const auto message = json::parse(text); message.value("phase", "") == "end") id = message["id"];
        return !id.empty();
    }, 10s));
    // The phone's confirmation completes the transfer and sets off the sent hook. A null reason
    // must come out as empty text, hence the space at the end of the expected line.
    peers->last().events.onControlText(json{{"__mpFile", true}, {"phase", "done"}, {"id", id}, {"ok", true}, {"reason", nullptr}}.dump());
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !sent.empty();
    }, 10s));
    EXPECT_EQ(sent[0], "a.txt ok ");
    controller->stop();
    EXPECT_FALSE(controller->sendFile(downloads / "a.txt"));
    ::unsetenv("KAVRI_HOST_DOWNLOADS");
}

// Grabs are counted at the source: with nobody watching a changing screen costs none. A viewer that
// connects finds the first picture taken already.
TEST_F(HostControllerTest, CaptureRunsOnlyWhileAViewerConnectsOrWatchesAndAtTheViewersFrameRate) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    // An empty first answer gives the loop one pass without a viewer, in which grabs would be
    // needless.
    zolta::messaging::PullResult quiet;
    quiet.globalOffset = 1;
    pulls.push_front(quiet);  // the hello comes with the second pull
    int idleGrabs = -1, watchedGrabs = -1, leftGrabs = -1;
    std::vector<std::function<void()>> steps = {
        [&] {
            // Real time, because capture runs on its own thread: a grab made by mistake gets the
            // chance to show up.
            std::this_thread::sleep_for(100ms);
            idleGrabs = screen->grabs();
        },
        [&] { EXPECT_TRUE(testing::eventually([&] { return screen->grabs() >= 1; })) << "taken ahead of the connection"; },
    };
    for (auto& step : connectViewer()) steps.push_back(std::move(step));
    steps.insert(steps.end(), {
        [&] {
            // From here on somebody watches, and the changing screen must be grabbed again and
            // again, not just once ahead of the connection.
            peers->last().events.onVideoOpen();
            EXPECT_TRUE(testing::eventually([&] { return screen->grabs() >= 3; }));
            // Lowers the viewer's frame rate. The capture has to follow, which the line with 15
            // fps in the log confirms.
            peers->last().events.onControlText(json{{"t", "quality"}, {"level", "data"}}.dump());
        },
        [] {},
        [&] {
            watchedGrabs = screen->grabs();
            // The empty step that follows gives the loop a pass to notice the lost viewer and
            // pause the capture, before the count is taken.
            peers->last().become(PeerState::Disconnected);
        },
        [] {},
        [&] { leftGrabs = screen->grabs(); },
        [] { std::this_thread::sleep_for(100ms); },
    });
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    const int finalGrabs = screen->grabs();
    controller->stop();

    EXPECT_EQ(idleGrabs, 0);
    EXPECT_GE(watchedGrabs, 3);
    EXPECT_EQ(finalGrabs, leftGrabs) << "no grabs once the viewer's video is gone";
    EXPECT_TRUE(log.has("host: a viewer comes: capturing"));
    EXPECT_TRUE(log.has("host: a viewer watches"));
    EXPECT_TRUE(log.has("host: nobody watches: capture paused"));
    EXPECT_TRUE(log.has("source: capturing at 15 fps"));
}

TEST_F(HostControllerTest, EveryOpenedVideoTrackStartsWithAKeyFrameButLossReportsWait) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    // A running total over the whole test, so the checks compare differences.
    const auto forced = [&] {
        size_t count = 0;
        for (const auto& encode : encoder->encodesCopy()) count += encode.forced;
        return count;
    };
    size_t afterFirst = 0, afterLoss = 0, afterSecondViewer = 0;
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] {
            peers->last().events.onVideoOpen();
            ASSERT_TRUE(paceUntil([&] { return forced() >= 1; }, 10ms));
            // The tick may have seen the open track before this event came: its own request and
            // the event's may then each bring a key frame, the second one a frame interval later.
            // Both are out before the loss report.
            pacing->runUntil(paced += 50ms);
            afterFirst = forced();
            // Right after a key frame, a loss report waits its half second.
            peers->last().events.onKeyframeRequest();
            pacing->runUntil(paced += 100ms);
            afterLoss = forced();
            // A viewer taking over while the pipeline runs does not wait.
            peers->last().events.onVideoOpen();
            pacing->runUntil(paced += 40ms);
            afterSecondViewer = forced();
        },
    });
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();
    EXPECT_EQ(afterLoss, afterFirst);
    // Exactly one more: the second opening gets its key frame at once, and the waiting loss report
    // adds none.
    EXPECT_EQ(afterSecondViewer, afterFirst + 1);
}

TEST_F(HostControllerTest, SavedWindowNotFoundSharesNothingUntilThePhonePicks) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    // Has a title and a program but no window handle, as a saved choice would. The fake desktop
    // lists no windows, so the search finds nothing.
    ShareTarget missing;
    missing.windowTitle = "Notes";
    missing.windowExe = "notes";
    const std::string hint = "Can't find \u201cNotes\u201d. Pick a window to share.";
    std::vector<HostStatus> seen;
    size_t videoBeforePick = 0;
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] { peers->last().events.onVideoOpen(); },
        [&] {
            // Two seconds of pipeline time with nothing shared must bring no video, although the
            // viewer's track is open.
            pacing->runUntil(paced += 2s);
            seen.push_back(controller->status());
            videoBeforePick = peers->last().videoSent();
            // Control is on by default, so the phone can choose a source while nothing is shared.
            peers->last().events.onControlText(json{{"t", "pick"}, {"id", "screen:2"}}.dump());
        },
        [] {},
        [&] {
            seen.push_back(controller->status());
            EXPECT_TRUE(paceUntil([&] { return peers->last().videoSent() > 0; }));
        },
    });
    script.emplace(std::move(steps));
    controller->start(options, missing);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();

    ASSERT_EQ(seen.size(), 2u);
    // A missing window is no failure: the run goes on with a hint instead of an error, unlike a
    // capture that cannot start.
    EXPECT_TRUE(seen[0].running);
    EXPECT_EQ(seen[0].shareName, "");
    EXPECT_EQ(seen[0].hint, hint);
    EXPECT_EQ(seen[1].shareName, "Screen 2");
    EXPECT_EQ(seen[1].hint, "");
    EXPECT_EQ(videoBeforePick, 0u);
    EXPECT_TRUE(log.has("host: " + hint));
    std::vector<json> told;
    for (const auto& text : peers->last().texts)
        if (const auto parsed = json::parse(text); parsed["t"] == "unshared" || parsed["t"] == "source")
            told.push_back(parsed);
    // The viewer hears of both changes once and in this order, and no other such message.
    EXPECT_EQ(told, (std::vector<json>{{{"t", "unshared"}, {"text", hint}}, {{"t", "source"}, {"name", "Screen 2"}}}));
}

TEST_F(HostControllerTest, ClosedSourceLeavesNothingSharedAndTellsTheViewerInsteadOfRepeatingItsPicture) {
    viewerGreets(json{{"type", "kavri-host-hello"}});
    const std::string hint = "\u201cEntire screen\u201d is gone. Pick what to share.";
    size_t videoAtClose = 0, videoLater = 0;
    HostStatus afterClose;
    auto steps = connectViewer();
    steps.insert(steps.end(), {
        [&] {
            peers->last().events.onVideoOpen();
            EXPECT_TRUE(paceUntil([&] { return peers->last().videoSent() > 0; }));
            // Closed only after video has reached the viewer, so there is a last picture that
            // could wrongly be repeated.
            screen->close();
        },
        [&] { ASSERT_TRUE(testing::eventually([&] { return log.has("capture: source closed"); })); },
        [&] {
            afterClose = controller->status();
            // Lets a picture that is already on its way go out first. What is counted after the
            // next three seconds would then be a repeat.
            pacing->runUntil(paced += 100ms);
            videoAtClose = peers->last().videoSent();
            pacing->runUntil(paced += 3s);
            videoLater = peers->last().videoSent();
        },
    });
    script.emplace(std::move(steps));
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return scriptDone(); }, 10s));
    controller->stop();

    // Both must show in the status one step after the capture reported the closing: no source, and
    // the hint in its place.
    EXPECT_EQ(afterClose.shareName, "");
    EXPECT_EQ(afterClose.hint, hint);
    EXPECT_TRUE(log.has("host: " + hint));
    EXPECT_EQ(videoLater, videoAtClose) << "the last picture is not re-sent";
    bool told = false;
    for (const auto& text : peers->last().texts) told = told || json::parse(text) == json{{"t", "unshared"}, {"text", hint}};
    EXPECT_TRUE(told);
}

TEST_F(HostControllerTest, PreviewIsTheLatestPictureAtMostOnceASecond) {
    // Before any run there is no picture, and the answer is empty text.
    EXPECT_EQ(controller->preview(), "");
    viewerGreets(json{{"type", "kavri-host-hello"}});
    // Capture needs a viewer, so without these steps no picture would come and the preview would
    // stay empty.
    script.emplace(connectViewer());
    controller->start(options, target);
    ASSERT_TRUE(testing::eventually([&] { return !controller->preview().empty(); }));
    const std::string first = controller->preview();
    const auto decoded = testing::decodeDataUrl(first);
    EXPECT_EQ(decoded.width, 640);
    EXPECT_EQ(decoded.height, 360);

    // Later pictures differ, but within the second the preview stays.
    const int grabs = screen->grabs();
    // Five further grabs make sure that newer pictures exist, so an unchanged preview comes from
    // the time limit and not from a still screen.
    ASSERT_TRUE(testing::eventually([&] { return screen->grabs() >= grabs + 5; }));
    EXPECT_EQ(controller->preview(), first);
    // The loop's clock stands still unless moved here. At 999 ms the old preview must hold, and
    // the one millisecond added below completes the second.
    clockMs += 999;
    const int more = screen->grabs();
    ASSERT_TRUE(testing::eventually([&] { return screen->grabs() >= more + 5; }));
    EXPECT_EQ(controller->preview(), first);
    clockMs += 1;
    // Waits because the new preview may need a picture that is taken after the clock has moved.
    EXPECT_TRUE(testing::eventually([&] { return controller->preview() != first; }));
    controller->stop();
}

}  // namespace
}  // namespace kavri_host
