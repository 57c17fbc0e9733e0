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
    const std::string padding(200, 'p');
    ::testing::internal::CaptureStdout();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    log.line("test: thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
            });
    }
    const auto out = linesOf(::testing::internal::GetCapturedStdout());
    const auto file = linesOf(platform::readFile(dir / "host.log").value_or(""));

    ASSERT_EQ(out.size(), size_t{kThreads * kLines});
    ASSERT_EQ(file.size(), out.size());
    const std::regex whole("test: thread [0-9]+ line [0-9]+ " + padding);
    const std::regex stamped("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] (.*)");
    std::set<std::string> seen;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::regex_match(out[i], whole)) << out[i];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(file[i], match, stamped)) << file[i];
        EXPECT_EQ(match[1].str(), out[i]);
        seen.insert(out[i]);
    }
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
    EXPECT_EQ(file[0].substr(9), "tray: later");
}

TEST(Log, AppendsToAnExistingFileAndSurvivesAFileThatCannotOpen) {
    TempDir dir;
    ASSERT_TRUE(platform::replaceFile(dir / "host.log", "00:00:00 old: line\n", 0600));
    {
        Log log;
        log.open(dir / "host.log");
        log.line("new: line");
    }
    const auto file = linesOf(*platform::readFile(dir / "host.log"));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0], "00:00:00 old: line");

    Log broken;
    broken.open(dir / "no/such/folder/host.log");
    ::testing::internal::CaptureStdout();
    broken.line("still: here");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still: here\n");
}

}  // namespace
}  // namespace kavri_host
