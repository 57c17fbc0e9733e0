/*
 * Tests the command line in stages, with tables of cases: parsing into switches, the usage answer
 * drawn from the parsed result, and the request that a running instance quit. Parsing only records
 * what it found. answerUsage then either prints and gives an exit code, or gives no code and stays
 * silent so that the program goes on. The quit test uses a fake instance whose flags script its
 * behaviour and which records what was sent and waited for.
 */
#include "app/entry.h"

#include "fakes/fake_single_instance.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

TEST(CommandLineSwitches, AreWholeCaseSensitiveArgumentsAnywhere) {
    struct Case {
        std::vector<std::string> arguments;
        bool quit;
        bool tray;
    };
    // The last row holds near misses: wrong case, an attached value, a single dash and a trailing
    // space. None of them may set a switch.
    const Case cases[] = {
        {{}, false, false},
        {{"--tray"}, false, true},
        {{"--quit"}, true, false},
        {{"x", "--tray", "--quit"}, true, true},
        {{"--Quit", "--tray=1", "-tray", "--quit "}, false, false},
    };
    for (const auto& c : cases) {
        const CommandLine line = parseCommandLine(c.arguments);
        EXPECT_EQ(line.quit, c.quit);
        EXPECT_EQ(line.tray, c.tray);
    }
}

TEST(CommandLineSwitches, ControlAndAutostartTakeOnOrOff) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<bool> control;
        std::optional<bool> autostart;
        bool invalid;
    };
    // An empty optional means no usable value was given, and invalid tells a missing or wrong
    // value from an absent switch. "--control=off" is not invalid here because it is not
    // recognised as the switch at all. In the last row "--tray" stands where the value belongs, so
    // "--autostart" is invalid.
    const Case cases[] = {
        {{"--control", "on"}, true, std::nullopt, false},
        {{"--tray", "--control", "off"}, false, std::nullopt, false},
        {{"--control"}, std::nullopt, std::nullopt, true},
        {{"--control", "yes"}, std::nullopt, std::nullopt, true},
        {{"--control=off"}, std::nullopt, std::nullopt, false},
        {{"--autostart", "on"}, std::nullopt, true, false},
        {{"--autostart", "off", "--control", "on"}, true, false, false},
        {{"--autostart"}, std::nullopt, std::nullopt, true},
        {{"--autostart", "--tray"}, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const CommandLine line = parseCommandLine(c.arguments);
        EXPECT_EQ(line.control, c.control);
        EXPECT_EQ(line.autostart, c.autostart);
        EXPECT_EQ(line.invalid, c.invalid);
    }
}

TEST(CommandLineSwitches, HelpPrintsEveryOptionAndUnknownArgumentsAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<int> code;
        bool toError;  // the usage goes to standard error
    };
    // An unknown argument wins over help: "--help" with "x" gives code 1 and prints to standard
    // error, while "--help" beside a known switch gives 0 on standard output.
    const Case cases[] = {
        {{"--help"}, 0, false},
        {{"-h"}, 0, false},
        {{"--tray", "--help"}, 0, false},
        {{"--bogus"}, 1, true},
        {{"--help", "x"}, 1, true},
        {{"--tray=1"}, 1, true},
        {{"--tray", "--control", "off", "--link", "--unlink", "--status", "--quit"}, std::nullopt, false},
        {{"--control", "yes"}, std::nullopt, false},  // reported by the switch itself
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(answerUsage(parseCommandLine(c.arguments), out, err), c.code) << ::testing::PrintToString(c.arguments);
        const auto text = [](std::FILE* file) {
            // After writing, the file position equals the number of bytes written, so it gives the
            // size to read. It must be taken before the rewind, which resets it to zero. Closing
            // the temporary file also deletes it, so each stream can be read only once.
            std::string all(static_cast<std::size_t>(std::ftell(file)), '\0');
            std::rewind(file);
            all.resize(std::fread(all.data(), 1, all.size(), file));
            std::fclose(file);
            return all;
        };
        const std::string printed = text(out);
        const std::string errors = text(err);
        const std::string& usage = c.toError ? errors : printed;
        // No code means the program carries on, and then neither stream may have received
        // anything.
        if (!c.code) {
            EXPECT_EQ(printed + errors, "");
            continue;
        }
        EXPECT_EQ((c.toError ? printed : errors), "");
        for (const char* option : {"--tray", "--link", "--unlink", "--status", "--control on|off", "--autostart on|off", "--quit", "--help"})
            EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

// The codes are 0 when the instance has gone, 1 when nobody listens for the request, and 2 when it
// is still there after the wait.
TEST(QuitRequest, ExitCodesFollowWhatTheRunningInstanceDoes) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool listening, lockPresent, endsWithinWait;
        int code;
        size_t waits;
    };
    // In the first row the lock is present but nobody listens, so the answer is 1 with no wait. In
    // the second the request is sent and the lock is already gone, so 0 comes back without
    // waiting. The last two both wait once and differ only in whether the instance ends in that
    // time.
    const Case cases[] = {
        {"no instance", false, true, true, 1, 0},
        {"lock already gone", true, false, false, 0, 0},
        {"ends within the wait", true, true, true, 0, 1},
        {"hangs", true, true, false, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeSingleInstance instance;
        instance.listening = c.listening;
        instance.lockPresent = c.lockPresent;
        instance.endsWithinWait = c.endsWithinWait;
        EXPECT_EQ(requestQuit(instance), c.code);
        // An ASSERT, so that a missing wait stops the test before waits[0] is read below.
        ASSERT_EQ(instance.waits.size(), c.waits);
        if (c.waits) {
            EXPECT_EQ(instance.waits[0], milliseconds(10000));
        }
        // What was sent is checked only for a listening instance, which must get exactly one Quit,
        // even when it then hangs.
        if (c.listening) {
            EXPECT_EQ(instance.sent, std::vector{platform::InstanceRequest::Quit});
        }
    }
}

}  // namespace
}  // namespace kavri_host
