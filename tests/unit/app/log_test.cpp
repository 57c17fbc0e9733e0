/*
 * Checks the host's log in two parts: Log by comparing captured standard output with the file read
 * back from disk, and forLog by running a table of inputs. A line goes to standard output bare,
 * while the file's copy has an eight-character time and a space in front, so the tests match or
 * cut off that prefix before they compare. Each Log test works in its own TempDir, and linesOf
 * turns either output into lines that can be counted and indexed.
 */
#include "app/log.h"

#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace kavri_host {
namespace {

using testing::TempDir;

// The newline that ends the text adds no empty last entry: "a\nb\n" gives two lines, and empty
// text gives none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(Log, LinesFromManyThreadsStayWholeInBothOutputsInTheSameOrder) {
    TempDir dir;
    Log log;
    log.open(dir / "host.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    // Long lines give a torn or mixed write more room to show, and the pattern below accepts only
    // a line with exactly these 200 characters at its end.
    const std::string padding(200, 'p');
    ::testing::internal::CaptureStdout();
    {
        // A jthread joins when it is destroyed, so leaving this block waits for all the writers;
        // only then are the two outputs complete enough to read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    log.line("test: thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
            });
    }
    const auto out = linesOf(::testing::internal::GetCapturedStdout());
    const auto file = linesOf(platform::readFile(dir / "host.log").value_or(""));

    // 8 threads with 300 lines each must give 2400 lines; a lost or split line changes the count
    // before any content is compared.
    ASSERT_EQ(out.size(), size_t{kThreads * kLines});
    ASSERT_EQ(file.size(), out.size());
    const std::regex whole("test: thread [0-9]+ line [0-9]+ " + padding);
    const std::regex stamped("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] (.*)");
    std::set<std::string> seen;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::regex_match(out[i], whole)) << out[i];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(file[i], match, stamped)) << file[i];
        // Comparing at the same index is what proves the order: the threads may interleave freely,
        // but both outputs must show the same interleaving.
        EXPECT_EQ(match[1].str(), out[i]);
        seen.insert(out[i]);
    }
    // Thread and line numbers make each message unique, so a set as large as the output means that
    // no line was written twice in place of another.
    EXPECT_EQ(seen.size(), out.size());
}

TEST(Log, LineBeforeOpenReachesStandardOutputOnly) {
    TempDir dir;
    Log log;
    ::testing::internal::CaptureStdout();
    log.line("tray: early");
    log.open(dir / "host.log");
    log.line("tray: later");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "tray: early\ntray: later\n");
    const auto file = linesOf(*platform::readFile(dir / "host.log"));
    ASSERT_EQ(file.size(), 1u);
    // Nine characters are the "HH:MM:SS " prefix.
    EXPECT_EQ(file[0].substr(9), "tray: later");
}

TEST(Log, AppendsToAnExistingFileAndSurvivesAFileThatCannotOpen) {
    TempDir dir;
    ASSERT_TRUE(platform::replaceFile(dir / "host.log", "00:00:00 old: line\n", 0600));
    {
        // The inner scope destroys the log before the file is read, so the check doesn't depend on
        // when an open log flushes.
        Log log;
        log.open(dir / "host.log");
        log.line("new: line");
    }
    const auto file = linesOf(*platform::readFile(dir / "host.log"));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0], "00:00:00 old: line");

    Log broken;
    // The parent folders don't exist, so the file can't be created; the log must still write to
    // standard output.
    broken.open(dir / "no/such/folder/host.log");
    ::testing::internal::CaptureStdout();
    broken.line("still: here");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still: here\n");
}

TEST(ForLog, EscapesWhatCouldForgeOrHideLinesAndCutsLongText) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // The string with a NUL is built with its length, 15, because the plain constructor would stop
    // at the NUL. The limit counts bytes of text and leaves out the added ellipsis: 100 x with a
    // limit of 10 become 10 x and the ellipsis. In "abcdefghi\xC3\xA9", 11 bytes long, a cut at 10
    // would halve the last character, so only 9 bytes stay.
    const Case cases[] = {
        {"phone-1", 80, "phone-1"},
        {"a\nb\rc\td\\e", 80, "a\\nb\\rc\\td\\\\e"},
        {std::string("nul\0esc\x1b[2Jdel\x7f", 15), 80, "nul\\x00esc\\x1B[2Jdel\\x7F"},
        {"caf\xC3\xA9 \xE2\x98\x83", 80, "caf\xC3\xA9 \xE2\x98\x83"},      // UTF-8 stays readable
        {"bad\xC3(\xFF", 80, "bad\\xC3(\\xFF"},                                 // broken sequences do not
        {"\xC2\x85next", 80, "\\xC2\\x85next"},                                  // C1 line break
        {"ab\xE2\x80\xAE" "cd\xE2\x80\xA8", 80, "ab\\xE2\\x80\\xAEcd\\xE2\\x80\\xA8"},  // direction override, line separator
        {std::string(100, 'x'), 10, std::string(10, 'x') + "\u2026"},
        {"abcdefghi\xC3\xA9", 10, "abcdefghi\u2026"},  // a character the cut would split goes whole
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(forLog(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace kavri_host
