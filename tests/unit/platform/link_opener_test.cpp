#include "platform/pc_actions.h"
#include "platform/spawn.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavri_host {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(LinkOpenerTest, TheLinkIsOneArgumentThatNoShellReads) {
    testing::TempDir dir;
    const std::string opener = dir / "opener";
    {
        std::ofstream script(opener);
        // Records the argument count, each argument on its own line, and the descriptors it holds.
        script << "#!/bin/sh\nout=\"$(dirname \"$0\")/args.tmp\"\n"
                  "echo \"$#\" > \"$out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
                  // A pipeline would show its own pipes among the shell's descriptors while it is set up.
                  "ls /proc/$$/fd > \"$out.fds\"\n"
                  "sort -n \"$out.fds\" | tr '\\n' ' ' >> \"$out\"\n"
                  "mv \"$out\" \"$(dirname \"$0\")/args\"\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const std::string url = "https://example.org/a?b=$(touch${IFS}" + dir.path() + "/pwned);c=`id`&d='e'|f";
    // A descriptor of ours opened without close-on-exec, as a library might.
    const int ours = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(ours, 3);
    const int started = platform::makeLinkOpener(opener)->open(url);
    ::close(ours);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "args"); }));
    std::istringstream lines(readFile(dir / "args"));
    std::string count, argument, descriptors;
    std::getline(lines, count);
    std::getline(lines, argument);
    std::getline(lines, descriptors);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    // The standard three, and the shell's own from 10 up (its script, saved copies for redirections):
    // a descriptor of ours would have kept its low number.
    ASSERT_LT(ours, 10);
    EXPECT_EQ(descriptors.rfind("0 1 2 ", 0), 0u) << descriptors;
    std::istringstream listed(descriptors);
    for (int fd; listed >> fd;) EXPECT_TRUE(fd <= 2 || fd >= 10) << descriptors;
}

TEST(LinkOpenerTest, AMissingProgramIsAnError) {
    EXPECT_EQ(platform::makeLinkOpener("/nonexistent/kavri-opener")->open("https://example.org/"), ENOENT);
    EXPECT_EQ(platform::spawnDetached({}), EINVAL);
}

}  // namespace
}  // namespace kavri_host
