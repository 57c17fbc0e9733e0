/*
 * Checks the object that offers sources to the viewer: it lists them, sends thumbnails, resolves a
 * picked id and switches the capture. A listing goes out from a thread of its own through the
 * sender a test passes in, first the list and then one message for each thumbnail, so tests wait
 * for a number of messages before they compare. Window ids resolve only after a listing has
 * offered them, which is why several tests list first. The fixture replaces the desktop and the
 * grabbers with fakes, and the log and the target hook show what a switch did.
 */
#include "media/share_sources.h"

#include "fakes/fake_desktop.h"
#include "fakes/fake_screen_grabber.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "unit/media/share_jpeg_decode.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace kavri_host {
namespace {

using nlohmann::json;
using testing::eventually;

platform::Monitor monitor(const char* name, int x, bool primary) {
    platform::Monitor m;
    m.name = name;
    m.rect = {x, 0, 640, 360};
    m.primary = primary;
    // Ids follow from x, so the two monitors of the fixture, at 0 and 640, get 1 and 641.
    m.id = static_cast<uint64_t>(x + 1);
    return m;
}

platform::WindowInfo window(platform::WindowHandle handle, const char* title, const char* exe, bool minimized = false) {
    platform::WindowInfo info;
    info.handle = handle;
    info.title = title;
    info.executable = exe;
    info.minimized = minimized;
    return info;
}

// Messages sent to the phone, from the listing thread, in the order they went out.
class Outbox {
public:
    // The returned function keeps a pointer to this outbox, so the outbox must outlive the listing
    // that uses it. The tag tells the messages of several requests apart in one common order.
    ShareSources::Send sender(std::string tag = "") {
        return [this, tag](const json& message) {
            std::lock_guard lock(mutex_);
            sent_.push_back({tag, message});
            return true;
        };
    }
    // Returns a copy made under the lock, so a test can walk through it while the listing thread
    // goes on adding messages.
    std::vector<std::pair<std::string, json>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    size_t size() const { return sent().size(); }
    // The messages of one sender; "t" and "id" only, so that the order reads at a glance.
    std::vector<std::string> summary(const std::string& tag = "") const {
        std::vector<std::string> result;
        for (const auto& [from, message] : sent())
            if (from == tag) result.push_back(message["t"].get<std::string>() + (message.contains("id") ? " " + message["id"].get<std::string>() : ""));
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> sent_;
};

// Two monitors (the second one primary) and four windows: an editor, a viewer of a program with
// an extension, a minimised one and the host's own; every source can be grabbed.
class ShareSourcesTest : public ::testing::Test {
protected:
    ShareSourcesTest() {
        auto owned = std::make_unique<fakes::FakeDesktop>();
        // The sources take ownership of the desktop further down. This plain pointer lets tests
        // change the desktop afterwards and is valid only as long as the sources exist.
        desktop = owned.get();
        desktop->monitorList = {monitor("HDMI-1", 0, false), monitor("DP-1", 640, true)};
        desktop->windowList = {window(11, "Editor", "gedit"), window(12, "Report", "viewer.bin"),
                               window(13, "Notes", "notes.app", true), window(99, "Kavri Host", "kavri-host")};
        for (const char* name : {"HDMI-1", "DP-1"}) grabbers->addMonitor(name, source(640, 360));
        // The minimised window and the host's own can be grabbed too. If they get no thumbnail,
        // that is a decision of the listing and not a failed grab.
        for (platform::WindowHandle handle : {11, 12, 13, 99}) grabbers->addWindow(handle, source(320, 200));
        ShareSources::Hooks hooks;
        // Records the name of each target the sources report, so tests can tell a switch that took
        // place from one that failed.
        hooks.onTarget = [this](const ShareTarget& target) { aimed.push_back(target.displayName); };
        // Captured pictures are of no interest here, so the picture callback drops them. 99 is the
        // host's own window, which must not be offered.
        sources = std::make_unique<ShareSources>([](const uint8_t*, int, int, int) {}, grabbers, std::move(owned), 99,
                                                 std::move(hooks));
    }

    static std::shared_ptr<testing::FakeScreenSource> source(int width, int height) {
        return std::make_shared<testing::FakeScreenSource>(platform::PictureSize{width, height});
    }

    // Lists for the viewer and waits for `count` messages.
    void listAndWait(size_t count) {
        // Counts from the messages already there, so a test can list more than once with the same
        // outbox.
        const size_t before = outbox.size();
        sources->listForViewer(outbox.sender());
        ASSERT_TRUE(eventually([&] { return outbox.size() >= before + count; }));
    }

    testing::LogCapture log;
    std::shared_ptr<testing::FakeScreenGrabberFactory> grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
    fakes::FakeDesktop* desktop = nullptr;  // owned by the sources
    std::vector<std::string> aimed;
    Outbox outbox;
    // Declared last and so destroyed first, while the outbox and the names its callbacks write to
    // still exist.
    std::unique_ptr<ShareSources> sources;
};

TEST_F(ShareSourcesTest, ListingSendsTheListAtOnceThenMonitorThenWindowThumbnails) {
    ShareTarget editor;
    editor.window = 11;
    editor.displayName = "Editor";
    // Sharing the editor before the listing is what gives its entry "current": true below.
    ASSERT_TRUE(sources->startTarget(editor));
    listAndWait(5);
    sources.reset();  // the listing has ended

    const auto sent = outbox.sent();
    ASSERT_EQ(sent.size(), 5u);
    // Monitors come first, with the primary at the front, then windows in desktop order. The
    // detail of a window is its program without the extension ("viewer.bin" gives "viewer"), or
    // the minimised note in its place.
    const json expected = json::parse(R"json([
        {"id":"screen","title":"Screen 1 (main)","detail":"640 × 360","current":false},
        {"id":"screen:2","title":"Screen 2","detail":"640 × 360","current":false},
        {"id":"11","title":"Editor","detail":"gedit","current":true},
        {"id":"12","title":"Report","detail":"viewer","current":false},
        {"id":"13","title":"Notes","detail":"Minimized · opens it on the PC","current":false}])json");
    EXPECT_EQ(sent[0].second, (json{{"t", "windows"}, {"list", expected}}));
    // The minimised window has no picture; the host's own window is never offered.
    EXPECT_EQ(outbox.summary(), (std::vector<std::string>{"windows", "thumb screen", "thumb screen:2", "thumb 11", "thumb 12"}));
    for (size_t i = 1; i < sent.size(); ++i) {
        const auto picture = testing::decodeDataUrl(sent[i].second["thumb"].get<std::string>());
        EXPECT_EQ(picture.width, 240) << i;
        // Messages 1 and 2 are the monitors, 640 × 360 scaled to 240 × 135. The windows are 320 ×
        // 200, which gives 240 × 150.
        EXPECT_EQ(picture.height, i < 3 ? 135 : 150) << i;
    }
}

TEST_F(ShareSourcesTest, WindowDetailIsTheProgramWithoutItsLastExtension) {
    const struct {
        const char* executable;
        bool minimized;
        const char* detail;
    } cases[] = {
        {"notepad.exe", false, "notepad"}, {"python3.11", false, "python3"}, {"gedit", false, "gedit"},
        {"", false, ""},                   {".hidden", false, ".hidden"},    {"gedit", true, "Minimized · opens it on the PC"},
    };
    for (const auto& c : cases) {
        WindowSource source{1, "Title", c.executable, c.minimized};
        EXPECT_EQ(ShareSources::windowDetail(source), c.detail) << c.executable;
    }
}

TEST_F(ShareSourcesTest, ResolveTakesMonitorsNowAndWindowsOfTheLatestListingThatStillExist) {
    // Monitor ids are positions in the monitors of this moment.
    EXPECT_EQ(sources->resolve("screen")->monitorDevice, "DP-1");
    EXPECT_EQ(sources->resolve("screen:2")->displayName, "Screen 2");
    EXPECT_FALSE(sources->resolve("screen:3"));
    EXPECT_FALSE(sources->resolve("screenX"));
    // Takes away DP-1, the primary monitor. The one left is not marked primary, yet it becomes
    // "screen" and is named as the entire screen.
    desktop->change([&] { desktop->monitorList.pop_back(); });
    const auto only = sources->resolve("screen");
    ASSERT_TRUE(only);
    EXPECT_EQ(only->displayName, "Entire screen");
    EXPECT_EQ(only->monitorDevice, "HDMI-1");
    EXPECT_FALSE(sources->resolve("screen:2"));

    // Windows only from a listing.
    EXPECT_FALSE(sources->resolve("11"));
    // Four messages now: the list, one monitor, and windows 11 and 12. Window 13 is minimised and
    // gets no thumbnail.
    listAndWait(4);
    const auto editor = sources->resolve("11");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->window, 11u);
    EXPECT_EQ(editor->displayName, "Editor");
    EXPECT_EQ(editor->windowTitle, "Editor");
    EXPECT_EQ(editor->windowExe, "gedit");
    EXPECT_TRUE(editor->usable());
    EXPECT_TRUE(sources->resolve("13")) << "a minimised window can be picked";
    EXPECT_FALSE(sources->resolve("99")) << "the host's own window";
    EXPECT_FALSE(sources->resolve("")) << "no id";

    // A window closed after the listing, and one opened after it.
    desktop->change([&] {
        desktop->windowList.erase(desktop->windowList.begin());
        desktop->windowList.push_back(window(14, "Mail", "mail"));
    });
    // Window 11 was in the listing but is closed, and window 14 is open but was not in the
    // listing. An id must pass both conditions.
    EXPECT_FALSE(sources->resolve("11"));
    EXPECT_FALSE(sources->resolve("14"));
    // The list, one monitor and window 12 make three messages. Window 14 has no grabber and so no
    // thumbnail, but it is listed and can be picked.
    listAndWait(3);
    EXPECT_TRUE(sources->resolve("14"));
}

TEST_F(ShareSourcesTest, CancelledListingStopsBeforeItsNextWindowThumbnail) {
    std::mutex mutex;
    std::condition_variable wake;
    bool holding = false, released = false;
    std::vector<std::string> first;
    // This sender blocks inside the message for window 11, which stops the listing thread at a
    // known point between two window thumbnails.
    sources->listForViewer([&](const json& message) {
        std::unique_lock lock(mutex);
        // The list message has no "id", so its type "windows" is recorded instead.
        first.push_back(message.value("id", message["t"].get<std::string>()));
        if (message.value("id", "") == "11") {
            // Held while the test cancels.
            holding = true;
            wake.notify_all();
            wake.wait(lock, [&] { return released; });
        }
        return true;
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    // The listing thread is still held here and is released only afterwards, so cancelListing()
    // must return without waiting for it; otherwise this would hang.
    sources->cancelListing();
    {
        // Set under the mutex, so the waiting thread cannot check the flag, miss the change and
        // then sleep through the notification.
        std::lock_guard lock(mutex);
        released = true;
    }
    wake.notify_all();
    // The next request waits for the old listing, then lists in full.
    listAndWait(5);
    std::lock_guard lock(mutex);
    // Window 12 is missing: the cancelled listing ended after the message that was in progress.
    // The second listing is complete.
    EXPECT_EQ(first, (std::vector<std::string>{"windows", "screen", "screen:2", "11"}));
    EXPECT_EQ(outbox.summary(), (std::vector<std::string>{"windows", "thumb screen", "thumb screen:2", "thumb 11", "thumb 12"}));
}

TEST_F(ShareSourcesTest, ASecondRequestFollowsEverythingOfTheFirst) {
    sources->listForViewer(outbox.sender("first"));
    // Follows at once, without waiting for the first request. How much of the first still goes out
    // is left open; what counts is that none of it comes after the second has begun.
    sources->listForViewer(outbox.sender("second"));
    ASSERT_TRUE(eventually([&] { return outbox.summary("second").size() >= 5; }));
    const auto sent = outbox.sent();
    size_t firstOfSecond = 0;
    while (sent[firstOfSecond].first != "second") ++firstOfSecond;
    for (size_t i = firstOfSecond; i < sent.size(); ++i) EXPECT_EQ(sent[i].first, "second") << i;
    EXPECT_EQ(outbox.summary("second"), (std::vector<std::string>{"windows", "thumb screen", "thumb screen:2", "thumb 11", "thumb 12"}));
}

TEST_F(ShareSourcesTest, SwitchRestoresAndRaisesThePickedWindowAndKeepsTheOldCaptureOnFailure) {
    ShareTarget screen;
    // The second monitor in the fixture's list is DP-1, the primary.
    screen.monitor = desktop->monitorList[1];
    screen.displayName = "Screen 1 (main)";
    ASSERT_TRUE(sources->startTarget(screen));
    // Needed before resolve("13") below, since window ids are known only from a listing.
    listAndWait(5);

    const auto notes = sources->resolve("13");
    ASSERT_TRUE(notes);
    ASSERT_TRUE(sources->switchTo(*notes));
    // A single entry: starting on the monitor activated no window, and the switch activated the
    // picked one once.
    EXPECT_EQ(desktop->activated, std::vector<platform::WindowHandle>{13});
    EXPECT_EQ(sources->currentName(), "Notes");
    EXPECT_TRUE(log.hasLineEndingWith("source: now sharing Notes"));

    ShareTarget gone;
    gone.window = 77;  // nothing can grab it
    gone.displayName = "Gone";
    EXPECT_FALSE(sources->switchTo(gone));
    EXPECT_TRUE(log.hasLineEndingWith("source: could not capture Gone; still sharing Notes"));
    EXPECT_EQ(sources->currentName(), "Notes");
    // The failed switch is not reported to the hook, so the names end with the capture that is
    // still running.
    EXPECT_EQ(aimed, (std::vector<std::string>{"Screen 1 (main)", "Notes"}));

    // Activates the window being shared once more, which adds the second 13.
    sources->restore();
    EXPECT_EQ(desktop->activated, (std::vector<platform::WindowHandle>{13, 13}));
    EXPECT_TRUE(log.hasLineEndingWith("source: restored Notes"));
}

}  // namespace
}  // namespace kavri_host
