/*
 * Hands ControlRouter the JSON messages a phone would send and checks which part of the host each
 * one reaches, with control switched on and off. The base fixture joins real parts, such as the
 * input injector and the clipboard sync, to fake devices; replies are collected in sent and picked
 * sources in picked. Tests flip allowed and fill in further parts after the router is built, which
 * works because the router looks at the fixture's own objects. A second fixture adds share
 * sources, whose window listing replies from another thread, so sent is guarded by a mutex.
 */
#include "host/control_router.h"

#include "control/clipboard_sync.h"
#include "control/input_injector.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_input_device.h"
#include "fakes/fake_pacing_clock.h"
#include "fakes/fake_pc_actions.h"
#include "host/pc_actions.h"
#include "files/file_receiver.h"
#include "files/file_sender.h"
#include "files/folder_browser.h"
#include "support/temp_dir.h"
#include "host/screen_marks.h"
#include "fakes/fake_screen_grabber.h"
#include "fakes/fake_sound_source.h"
#include "host/sound_slot.h"
#include "fakes/fake_video_encoder.h"
#include "media/share_sources.h"
#include "media/video_pipeline.h"
#include "support/child_process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using nlohmann::json;

// The members build on one another: the injector needs the device, and the router needs parts,
// allowed and the reply list. Keep the router after them, so that it is built last and destroyed
// before what it refers to.
class ControlRouterTest : public ::testing::Test {
protected:
    ControlRouterTest() {
        // The size of monitor 1 turns the phone's 0 to 1 coordinates into pixels; the middle, 0.5
        // and 0.5, is 960, 540.
        device.monitors[1] = {0, 0, 1920, 1080};
        injector.setTargetMonitor(1);
        parts.injector = &injector;
        parts.pipeline = &pipeline;
        parts.clipboard = &clipboardSync;
    }

    testing::LogCapture log;
    fakes::FakeInputDevice device;
    InputInjector injector{device};
    // Starts at 30 fps and 2500 kbps and drops its output. The quality test relies on these
    // differing from what it switches to.
    VideoPipeline pipeline{30, 2500, [](const std::vector<uint8_t>&, double, bool) {},
                           std::make_unique<testing::FakeVideoEncoder>(std::make_shared<testing::FakeVideoEncoder::Script>()),
                           std::make_unique<testing::FakePacingClock>()};
    fakes::FakeClipboard clipboard;
    ClipboardSync clipboardSync{&clipboard};
    HostParts parts;
    std::atomic<bool> allowed{true};
    std::mutex sentMutex;
    std::vector<json> sent;  // read it directly only while no listing runs
    std::vector<ShareTarget> picked;
    ControlRouter router{parts,
                         allowed,
                         [this](const json& message) {
                             std::lock_guard lock(sentMutex);
                             sent.push_back(message);
                             // Tells the router that the message was sent; no test here makes the
                             // control channel fail.
                             return true;
                         },
                         [] { return "Screen 1 (main)"; },
                         [] { return "desk"; },
                         [this](const ShareTarget& target) { picked.push_back(target); }};

    std::vector<json> sentCopy() {
        // Copied under the lock because a listing may add a message, and so move the vector's
        // storage, while a test reads.
        std::lock_guard lock(sentMutex);
        return sent;
    }
};

TEST_F(ControlRouterTest, InputReachesTheInjectorOnlyWhileControlIsAllowed) {
    router.route({{"t", "key"}, {"code", "ShiftLeft"}, {"down", true}});
    router.route({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
    // Input is carried out on the injector's own thread, so the device's calls can be counted once
    // the injector is idle.
    injector.waitIdle();
    EXPECT_EQ(device.calls.size(), 2u);

    allowed = false;
    router.route({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    router.route({{"t", "move"}, {"x", 0.1}, {"y", 0.1}});
    // Refusals differ by kind: input is dropped and counted, an action gets an error reply, and an
    // unknown type gets neither.
    router.route({{"t", "power"}, {"action", "lock"}});
    router.route({{"t", "sparkle"}});
    injector.waitIdle();
    EXPECT_EQ(device.calls.size(), 2u);
    EXPECT_EQ(injector.controlOffCount(), 2u) << "the refused input is counted, the action and the junk are not";
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the text is stable because the json type keeps its keys sorted, whatever order the
    // reply was put together in.
    EXPECT_EQ(sent[0].dump(), R"({"error":"Control is off on this PC.","ok":false,"t":"power"})");

    // Held input is still let go, and the viewer's quality choice still applies.
    router.route({{"t", "release-all"}});
    injector.waitIdle();
    ASSERT_EQ(device.calls.size(), 3u);
    // ShiftLeft went down while control was on. Its release has to pass with control off too, or
    // the key would stay held on the PC.
    EXPECT_EQ(device.calls[2][0].key.flags, platform::kKeyUp);
    router.route({{"t", "quality"}, {"level", "data"}});
    EXPECT_TRUE(log.hasLineEndingWith("video: quality 15 fps, 700 kbps, large pictures halved"));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ControlRouterTest, EveryActionIsAnsweredWhileControlIsOn) {
    // No action part in this run: the phone is still told.
    router.route({{"t", "volume"}, {"step", 5}});
    router.route({{"t", "files-ls"}});
    auto power = std::make_shared<fakes::FakePowerControl>();
    PowerTimer timer(power);
    fakes::FakeSpeakerVolume speaker;
    // Half volume and not muted. The step of -20 counts in percent, so 50 becomes 30 in the reply
    // and 0.3 on the speaker.
    speaker.state = {0.5, false};
    PcActions actions({&timer, nullptr, nullptr, &speaker, nullptr});
    parts.actions = &actions;
    router.route({{"t", "volume"}, {"step", -20}});
    router.route({{"t", "power"}, {"action", "status"}});
    const auto replies = sentCopy();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].dump(), R"({"error":"This PC cannot do that.","ok":false,"t":"volume"})");
    EXPECT_EQ(replies[1]["t"], "files-ls");
    EXPECT_EQ(replies[1]["ok"], false);
    EXPECT_EQ(replies[2].dump(), R"({"error":"","level":30,"muted":false,"ok":true,"t":"volume"})");
    EXPECT_EQ(replies[3].dump(), R"({"action":"status","error":"","inSeconds":0,"ok":true,"pending":"","t":"power"})");
    allowed = false;
    router.route({{"t", "volume"}, {"step", 5}});
    EXPECT_EQ(sentCopy().back().dump(), R"({"error":"Control is off on this PC.","ok":false,"t":"volume"})");
    // The refused step of 5 would have made this 0.35.
    EXPECT_DOUBLE_EQ(speaker.state.level, 0.3);
}

TEST_F(ControlRouterTest, FileMessagesReachTheFileParts) {
    testing::TempDir folder;
    std::vector<std::string> shown;
    FileReceiver receiver(folder.path(), [this](const json& message) {
        std::lock_guard lock(sentMutex);
        sent.push_back(message);
        return true;
    }, {}, [&shown](const std::string& path) { shown.push_back(path); });
    FolderBrowser folders(folder.path(), {});
    parts.fileReceiver = &receiver;
    parts.folders = &folders;
    // With a size of 0 the transfer is complete after start and end, so no binary piece has to be
    // sent in between.
    const json start = {{"__mpFile", true}, {"phase", "start"}, {"id", "abcd1234"}, {"name", "a.txt"}, {"size", 0},
                        {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    allowed = false;
    router.route(start);
    router.route({{"t", "files-ls"}, {"path", ""}});
    // File transfers are refused in their own form, with a reason code, while a listing gets the
    // error text that the other actions use.
    EXPECT_EQ(sentCopy()[0]["reason"], "view_only");
    EXPECT_EQ(sentCopy()[1]["error"], ControlRouter::kControlOff);
    allowed = true;
    router.route(start);
    router.route({{"__mpFile", true}, {"phase", "end"}, {"id", "abcd1234"}});
    // Two refusals, then the answer to start and the answer to end.
    ASSERT_EQ(sentCopy().size(), 4u);
    EXPECT_EQ(sentCopy()[2]["ok"], true);
    EXPECT_EQ(sentCopy()[3]["name"], "a.txt");
    // "done" is the phone's answer to the PC's own transfers: the receiver never sees it.
    router.route({{"__mpFile", true}, {"phase", "done"}, {"id", "abcd1234"}, {"ok", true}});
    router.route({{"t", "files-ls"}, {"path", folder.path()}});
    // Four replies plus the listing make five, so "done" got no reply. The listing also shows that
    // the received file is in the folder.
    EXPECT_EQ(sentCopy().size(), 5u);
    EXPECT_EQ(sentCopy()[4]["entries"][0]["name"], "a.txt");
    allowed = false;
    router.route({{"t", "file-show"}, {"name", "a.txt"}});
    EXPECT_TRUE(shown.empty());
    allowed = true;
    router.route({{"t", "file-show"}, {"name", "a.txt"}});
    // The phone names just the file; the receiver hands on the full path in its own folder.
    EXPECT_EQ(shown, (std::vector<std::string>{folder / "a.txt"}));
}

TEST_F(ControlRouterTest, MarksLandWhereThePointerWouldOnlyWhileControlIsOnAndGetNoReply) {
    // Marks are placed through the injector's own mapping, so a dot and a pointer at the same
    // coordinates meet on the same pixel.
    ScreenMarks marks({}, [this](double x, double y) { return injector.screenPoint(x, y); });
    parts.marks = &marks;
    allowed = false;
    router.route({{"t", "mark"}, {"kind", "dot"}, {"x", 0.5}, {"y", 0.5}});
    // An empty scene shows that the mark sent with control off was dropped and not kept for later.
    EXPECT_TRUE(marks.refresh(true)->empty());
    allowed = true;
    router.route({{"t", "mark"}, {"kind", "dot"}, {"x", 0.5}, {"y", 0.5}});
    const auto scene = marks.refresh(true);
    ASSERT_TRUE(scene->dot);
    EXPECT_EQ(*scene->dot, (platform::ScreenPoint{960, 540}));
    EXPECT_TRUE(sentCopy().empty());
}

TEST_F(ControlRouterTest, OddMessagesGoNowhere) {
    // These are, in order: no object, plain text, a file flag that is not true next to a "t" that
    // looks like input, a type that is not text, and a listing request in a run without sources.
    // None may throw, move the pointer or bring a reply.
    for (const json& message : {json::array({1}), json("text"), json{{"__mpFile", "x"}, {"phase", "chunk"}, {"t", "move"}},
                                json{{"t", 5}}, json{{"t", "windows"}}}) {
        router.route(message);
    }
    injector.waitIdle();
    EXPECT_TRUE(device.calls.empty());
    EXPECT_TRUE(sent.empty());
    allowed = false;
    // An object without any type, sent with control off, takes the refusal path and must still not
    // reach the device.
    router.route({{"x", 1}});
    injector.waitIdle();
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(ControlRouterTest, SoundIsSwitchedWithoutControlAndWithoutAReply) {
    router.route({{"t", "sound"}, {"on", false}});  // no sound in this run yet: nothing happens
    PcSound sound([](const std::vector<uint8_t>&, double) {}, std::make_shared<testing::FakeSoundSourceFactory>(),
                  std::make_unique<testing::FakePacingClock>());
    // The router gets the slot and not the sound itself, so the sound can come and go during a run
    // while parts.sound stays the same.
    SoundSlot slot;
    slot.set(&sound);
    parts.sound = &slot;
    allowed = false;
    router.route({{"t", "sound"}, {"on", false}});
    EXPECT_FALSE(sound.soundOn());
    router.route({{"t", "sound"}, {"on", "yes"}});  // not a switch
    // Still off from the message before: a value that is not a boolean is ignored and not taken as
    // the default.
    EXPECT_FALSE(sound.soundOn());
    router.route({{"t", "sound"}});  // on unless said otherwise
    EXPECT_TRUE(sound.soundOn());
    slot.set(nullptr);  // taken down: later messages do not reach it
    router.route({{"t", "sound"}, {"on", false}});
    EXPECT_TRUE(sound.soundOn());
    EXPECT_TRUE(sentCopy().empty());
}

TEST_F(ControlRouterTest, ClipboardAnswersOnlyWhileControlIsAllowed) {
    clipboard.current = "on the PC";
    router.route({{"t", "clipboard-get"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"t", "clipboard"}, {"text", "on the PC"}}));
    allowed = false;
    router.route({{"t", "clipboard-get"}});
    router.route({{"t", "clipboard-set"}, {"s", "from the phone"}});
    // Unlike a refused action, a refused clipboard request gets no error reply, so the count stays
    // at one.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(clipboard.current, "on the PC");
}

TEST_F(ControlRouterTest, OpenControlChannelGetsTheFullInfo) {
    allowed = false;
    router.onControlOpen();
    ASSERT_EQ(sent.size(), 1u);
    // The info goes out even with control off and says so. The names come from the two functions
    // given to the router: the first is the source, the second the PC.
    EXPECT_EQ(sent[0], (json{{"t", "info"}, {"control", false}, {"pc", "desk"}, {"source", "Screen 1 (main)"}}));
    EXPECT_TRUE(log.hasLineEndingWith("session: control open"));
    // The real name depends on the machine the test runs on, so just its presence can be checked.
    EXPECT_FALSE(pcDisplayName().empty());
}

// The phone's source requests reach the run's sources only while control is allowed.
class ControlRouterSourcesTest : public ControlRouterTest {
protected:
    ControlRouterSourcesTest() {
        auto owned = std::make_unique<fakes::FakeDesktop>();
        // The desktop is about to move into sources. This pointer still reaches it, but is valid
        // only as long as sources lives.
        desktop = owned.get();
        platform::Monitor screen{"LEFT", {0, 0, 640, 360}, true, 1};
        platform::WindowInfo editor;
        editor.handle = 5;
        editor.title = "Editor";
        editor.executable = "gedit";
        owned->monitorList = {screen};
        owned->windowList = {editor};
        auto grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
        // Both the monitor and the window need a grabber, since the listing takes a small picture
        // of each.
        grabbers->addMonitor("LEFT", std::make_shared<testing::FakeScreenSource>(platform::PictureSize{640, 360}));
        grabbers->addWindow(5, std::make_shared<testing::FakeScreenSource>(platform::PictureSize{320, 200}));
        sources = std::make_unique<ShareSources>([](const uint8_t*, int, int, int) {}, grabbers, std::move(owned), 0,
                                                 ShareSources::Hooks{});
        parts.sources = sources.get();
        ShareTarget target;
        target.window = 5;
        target.displayName = "Editor";
        // Gives the fixture a shared window from the start, which is what "restore" later brings
        // to the front.
        sources->startTarget(target);
    }

    std::vector<std::string> types() {
        std::vector<std::string> result;
        for (const auto& message : sentCopy()) result.push_back(message["t"]);
        return result;
    }

    fakes::FakeDesktop* desktop = nullptr;
    std::unique_ptr<ShareSources> sources;
};

TEST_F(ControlRouterSourcesTest, NothingWhileControlIsOff) {
    allowed = false;
    router.route({{"t", "windows"}});
    router.route({{"t", "pick"}, {"id", "screen"}});
    router.route({{"t", "restore"}});
    // Has to be read before sources is reset, as the desktop is destroyed along with it.
    EXPECT_TRUE(desktop->activated.empty());
    sources.reset();  // a listing would have ended here
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(picked.empty());
    EXPECT_FALSE(log.hasLineEndingWith("source: restored Editor"));
}

TEST_F(ControlRouterSourcesTest, WindowsPickAndRestoreWhileControlIsAllowed) {
    router.route({{"t", "windows"}});
    // The listing answers from its own thread: first the list, then one small picture for the
    // screen and one for the window.
    ASSERT_TRUE(testing::eventually([&] { return types().size() >= 3; }));
    EXPECT_EQ(types(), (std::vector<std::string>{"windows", "thumb", "thumb"}));

    // Ids that resolve to nothing, or are not text, pick nothing.
    router.route({{"t", "pick"}, {"id", "screen:2"}});
    router.route({{"t", "pick"}, {"id", 5}});
    router.route({{"t", "pick"}});
    EXPECT_TRUE(picked.empty());
    router.route({{"t", "pick"}, {"id", "5"}});
    router.route({{"t", "pick"}, {"id", "screen"}});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].window, 5u);
    EXPECT_EQ(picked[1].displayName, "Entire screen");

    router.route({{"t", "restore"}});
    // The last pick was the screen, yet window 5 is restored: the router passes picks to its
    // callback, and in this fixture nothing switches the source after that.
    EXPECT_EQ(desktop->activated, std::vector<platform::WindowHandle>{5});
    EXPECT_TRUE(log.hasLineEndingWith("source: restored Editor"));
    EXPECT_EQ(types().size(), 3u) << "pick and restore have no answer";
}

}  // namespace
}  // namespace kavri_host
