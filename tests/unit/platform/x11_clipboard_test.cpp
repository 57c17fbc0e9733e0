// The clipboard against another real X client (xclip): both directions, large texts and the change
// counter.
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/xvfb.h"

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

class X11ClipboardTest : public ::testing::Test {
protected:
    // What another program reads from the clipboard.
    std::string readWithXclip() {
        const std::string out = dir / ("xclip-out-" + std::to_string(++reads));
        ChildProcess reader({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {}, out);
        EXPECT_EQ(reader.waitExit(5s), 0);
        return platform::readFile(out).value_or("");
    }
    // Another program copies the file's text and keeps serving it until it loses the clipboard.
    std::unique_ptr<ChildProcess> copyWithXclip(const std::string& text) {
        const std::string in = dir / ("xclip-in-" + std::to_string(++copies));
        platform::replaceFile(in, text, 0600);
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
    EXPECT_EQ(clipboard->text(), "");
    const uint32_t start = clipboard->sequence();
    EXPECT_NE(start, 0u);

    ASSERT_TRUE(clipboard->setText("Grüße aus dem Host ✓ 😀", 2s));
    EXPECT_EQ(readWithXclip(), "Grüße aus dem Host ✓ 😀");
    EXPECT_EQ(clipboard->text(), "Grüße aus dem Host ✓ 😀");
    ASSERT_TRUE(eventually([&] { return clipboard->sequence() == start + 1; }, 2s));
    EXPECT_EQ(clipboard->ownSequence(), start + 1);

    auto other = copyWithXclip("copied elsewhere");
    ASSERT_TRUE(eventually([&] { return clipboard->text() == "copied elsewhere"; }, 5s));
    EXPECT_EQ(clipboard->sequence(), start + 2);
    EXPECT_EQ(clipboard->ownSequence(), start + 1);

    ASSERT_TRUE(clipboard->setText("", 2s));
    EXPECT_EQ(readWithXclip(), "");
    EXPECT_EQ(other->waitExit(5s), 0) << "the other program lost the clipboard to us";
}

TEST_F(X11ClipboardTest, LargeTextsArriveWholeInPieces) {
    ASSERT_TRUE(xvfb.ready());
    auto clipboard = platform::openX11Clipboard();
    ASSERT_TRUE(clipboard);
    std::string large;
    for (int i = 0; large.size() < 1'500'000; ++i) large += "line " + std::to_string(i) + " ÄÖÜ\n";
    auto other = copyWithXclip(large);
    std::string got;
    ASSERT_TRUE(eventually([&] { return (got = clipboard->text()).size() == large.size(); }, 10s)) << got.size();
    EXPECT_TRUE(got == large);

    const std::string ours(65536, 'k');
    ASSERT_TRUE(clipboard->setText(ours, 2s));
    const std::string read = readWithXclip();
    EXPECT_TRUE(read == ours) << read.size();
}

}  // namespace
}  // namespace kavri_host
