// The clipboard against another real X client (xclip): both directions, large texts and the change
// counter.
#include <gtest/gtest.h>

#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <thread>
#include "platform/files.h"
#include "support/child_process.h"
#include "support/xvfb.h"

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

// 16 MiB, well above the largest text used here (about 1.5 MB), so a read with this limit is never
// cut.
constexpr std::size_t kWhole = 1 << 24;

class X11ClipboardTest : public ::testing::Test {
protected:
    // What another program reads from the clipboard.
    std::string readWithXclip() {
        // A new file for each read, so that output left by an earlier one cannot pass for this
        // one's.
        const std::string out = dir / ("xclip-out-" + std::to_string(++reads));
        ChildProcess reader({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {}, out);
        EXPECT_EQ(reader.waitExit(5s), 0);
        return platform::readFile(out).value_or("");
    }
    // Another program copies the file's text and keeps serving it until it loses the clipboard.
    std::unique_ptr<ChildProcess> copyWithXclip(const std::string& text) {
        const std::string in = dir / ("xclip-in-" + std::to_string(++copies));
        platform::replaceFile(in, text, 0600);
        // With -quiet xclip stays in the foreground, so this child is the process that serves the
        // text, and its exit shows that it lost the clipboard.
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-i", in},
            std::vector<std::string>{}, dir / "xclip-log");
    }

    testing::Xvfb xvfb;
    testing::TempDir dir;
    int copies = 0;
    int reads = 0;
};

TEST_F(X11ClipboardTest, TextTravelsBothWaysAndChangesAreCounted) {
    ASSERT_TRUE(xvfb.ready());
    auto clipboard = platform::openX11Clipboard();
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->text(kWhole), "");
    // The counter's first value is not fixed, only that it is not 0, so later checks are relative
    // to it.
    const uint32_t start = clipboard->sequence();
    EXPECT_NE(start, 0u);

    ASSERT_TRUE(clipboard->setText("Grüße aus dem Host ✓ 😀", 2s));
    EXPECT_EQ(readWithXclip(), "Grüße aus dem Host ✓ 😀");
    EXPECT_EQ(clipboard->text(kWhole), "Grüße aus dem Host ✓ 😀");
    // One setText counts once: the two reads in between must not move the counter beyond start +
    // 1.
    ASSERT_TRUE(eventually([&] { return clipboard->sequence() == start + 1; }, 2s));
    EXPECT_EQ(clipboard->ownSequence(), start + 1);

    auto other = copyWithXclip("copied elsewhere");
    ASSERT_TRUE(eventually([&] { return clipboard->text(kWhole) == "copied elsewhere"; }, 5s));
    // The change is counted on the owner's connection, which may hear of it after the read.
    EXPECT_TRUE(eventually([&] { return clipboard->sequence() == start + 2; }, 2s)) << clipboard->sequence();
    // Our own mark stays at start + 1 while the counter is at start + 2. The difference tells a
    // foreign copy from our own.
    EXPECT_EQ(clipboard->ownSequence(), start + 1);

    // An empty text still takes the clipboard over. Were it ignored, xclip would go on serving and
    // its exit below would never come.
    ASSERT_TRUE(clipboard->setText("", 2s));
    EXPECT_EQ(readWithXclip(), "");
    EXPECT_EQ(other->waitExit(5s), 0) << "the other program lost the clipboard to us";
}

TEST_F(X11ClipboardTest, LargeTextsArriveWholeInPieces) {
    ASSERT_TRUE(xvfb.ready());
    auto clipboard = platform::openX11Clipboard();
    ASSERT_TRUE(clipboard);
    std::string large;
    // Sizes are in bytes, and each umlaut takes two, so the first line is 14 bytes long.
    for (int i = 0; large.size() < 1'500'000; ++i) large += "line " + std::to_string(i) + " ÄÖÜ\n";
    auto other = copyWithXclip(large);
    std::string got;
    ASSERT_TRUE(eventually([&] { return (got = clipboard->text(kWhole)).size() == large.size(); }, 10s)) << got.size();
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(got == large);
    // The limit counts bytes and is four above 65536. The result must be the exact prefix, and the
    // cut transfer must not disturb the next read.
    got = clipboard->text(65540);
    EXPECT_TRUE(got == large.substr(0, 65540)) << "read up to the limit: " << got.size();
    EXPECT_TRUE(clipboard->text(kWhole) == large) << "and whole again after that";

    const std::string ours(65536, 'k');
    ASSERT_TRUE(clipboard->setText(ours, 2s));
    const std::string read = readWithXclip();
    EXPECT_TRUE(read == ours) << read.size();
}

// Another program that owns the clipboard and answers a read with a transfer in pieces that never
// ends: pieces of `piece` bytes, each `pause` after the reader took the one before.
class EndlessOwner {
public:
    EndlessOwner(std::size_t piece, std::chrono::milliseconds pause)
        : display_(XOpenDisplay(nullptr)), chunk_(piece, 'x'), pause_(pause) {
        // The window is never mapped; it exists to own the selection and receive events.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        // Appending nothing changes no text but makes the server send a PropertyNotify with its
        // current time, which is then used to claim the selection.
        XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent stamp;
        XWindowEvent(display_, window_, PropertyChangeMask, &stamp);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, stamp.xproperty.time);
        // Waits until the server has handled the claim, so a read begun after the constructor
        // finds this owner. From here on the serving thread alone uses the display, until it is
        // joined.
        XSync(display_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessOwner() {
        // The thread must have ended before its display is closed. The join can take as long as
        // one pause.
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

private:
    void serve() {
        const Atom incr = XInternAtom(display_, "INCR", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Window requestor = 0;
        Atom property = None;
        while (!stop_) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == SelectionRequest) {
                    const XSelectionRequestEvent& request = e.xselectionrequest;
                    XSelectionEvent reply{};
                    reply.type = SelectionNotify;
                    reply.requestor = request.requestor;
                    reply.selection = request.selection;
                    reply.target = request.target;
                    reply.time = request.time;
                    // None refuses the request. It stays so for any target but UTF8_STRING.
                    reply.property = None;
                    if (request.target == utf8) {
                        requestor = request.requestor;
                        property = request.property;
                        // Selected before the reply goes out: the reader deletes the property to
                        // ask for the first piece, and that event must not be missed.
                        XSelectInput(display_, requestor, PropertyChangeMask);
                        // Xlib takes 32-bit property data as an array of long, even where long has
                        // 64 bits. The value announces a transfer of at least 1 GiB.
                        const long size = 1L << 30;
                        XChangeProperty(display_, requestor, property, incr, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(&size), 1);
                        reply.property = property;
                    }
                    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
                } else if (e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyDelete) {
                    std::this_thread::sleep_for(pause_);
                    // An empty piece would mark the end of the transfer. The chunk is never empty,
                    // so the end never comes.
                    XChangeProperty(display_, requestor, property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(chunk_.data()), static_cast<int>(chunk_.size()));
                }
                XFlush(display_);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    Display* display_;
    Window window_ = 0;
    const std::string chunk_;
    const std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An owner that floods or drips must neither hang the read nor fill the memory, and the next
// owner's text reads as usual.
TEST_F(X11ClipboardTest, EndlessTransfersStopAtTheLimitOrTheDeadline) {
    ASSERT_TRUE(xvfb.ready());
    auto clipboard = platform::openX11Clipboard();  // first: its error handler outlives windows gone
    ASSERT_TRUE(clipboard);
    struct Case {
        const char* what;
        std::size_t piece;
        std::chrono::milliseconds pause;
        std::string expected;
    };
    // The flood passes 70000 bytes with its second piece (131072) and must be cut there. The drip
    // brings about 80 bytes a second, some 640 in eight seconds, so the deadline ends it, and the
    // part received is dropped rather than returned.
    for (const Case& c : {Case{"flood", 65536, 0ms, std::string(70000, 'x')}, Case{"drip", 16, 200ms, ""}}) {
        {
            // Its own scope, so that this owner is gone before xclip copies the next text.
            EndlessOwner owner(c.piece, c.pause);
            const auto start = std::chrono::steady_clock::now();
            const std::string got = clipboard->text(70000);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.what;
            EXPECT_TRUE(got == c.expected) << c.what << ": " << got.size() << " bytes";
        }
        auto after = copyWithXclip(std::string("after the ") + c.what);
        EXPECT_TRUE(eventually([&] { return clipboard->text(kWhole) == std::string("after the ") + c.what; }, 5s))
            << c.what;
    }
}

}  // namespace
}  // namespace kavri_host
