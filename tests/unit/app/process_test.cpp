// The program's entry as users meet it: real processes of the built binary.
#include "platform/files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>

#include <filesystem>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::TempDir;

// Points the program's runtime, config and data folders into a fresh TempDir, so the lock, socket,
// settings and log belong to one test and a host that the developer is running isn't touched.
class ProgramProcess : public ::testing::Test {
protected:
    // Only the runtime folder is made here, private to the user as the XDG rules ask. The config
    // folder is left out on purpose for the tests which check that a command created nothing
    // there.
    ProgramProcess() {
        std::filesystem::create_directory(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
    }

    // Puts the binary's path in front as the program to run, and gives each process its own output
    // file: out-1 for the first start in a test, out-2 for the second. It returns at once; callers
    // wait through the ChildProcess.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), KAVRI_HOST_BINARY);
        return std::make_unique<ChildProcess>(
            args,
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_ / "run", "XDG_CONFIG_HOME=" + dir_ / "config",
                                     "XDG_DATA_HOME=" + dir_ / "data"},
            dir_ / ("out-" + std::to_string(++started_)));
    }

    // Starts the first instance and waits until it serves requests.
    std::unique_ptr<ChildProcess> startInstance() {
        // Later instances append to the same log, so an old "started" line may already be there.
        // With one such line from an earlier instance, the wait below ends only when the count
        // reaches two.
        const size_t before = count("tray: started");
        auto instance = start({});
        EXPECT_TRUE(eventually([&] { return count("tray: started") > before && socketAccepts(); }));
        return instance;
    }

    // Counts occurrences of the text, not whole lines, in a single snapshot of the log. A log that
    // doesn't exist yet counts as zero.
    size_t count(const std::string& line) const {
        const std::string log = logText();
        size_t found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
        return found;
    }

    // A socket file can be left by a killed instance: only a connection shows a listener.
    bool socketAccepts() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_ / "run/KavriHostTray.sock";
        // The size limit keeps the path inside sun_path and always terminated; a path that was cut
        // would simply fail to connect.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // Runs one command to its end. A timeout reads as -1, which can't be confused with the exit
    // codes 0, 1 and 2 that the tests expect.
    int run(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
        auto child = start(std::move(args));
        return child->waitExit(timeout).value_or(-1);
    }

    // True once the process has the instance lock open: a quit request then waits for the instance.
    bool waitsForTheInstance(const ChildProcess& process) const {
        // On Linux each entry in /proc/<pid>/fd is a link to the file behind an open descriptor,
        // so the lock's path among them shows that the process has opened it.
        const std::string lock = dir_ / "run/KavriHostTray.lock";
        // With an error code, a process that is already gone gives an empty listing, and a
        // descriptor closed in the meantime gives an empty path that matches nothing. Both count
        // as "not waiting yet", and eventually can ask again.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(process.pid()) + "/fd", error)) {
            if (std::filesystem::read_symlink(entry.path(), error) == lock) return true;
        }
        return false;
    }

    std::string logText() const { return platform::readFile(dir_ / "config/KavriHost/host.log").value_or(""); }

    TempDir dir_;
    // Shared by start and the script runner below, so no two processes in a test write to the same
    // output file.
    int started_ = 0;
};

// A quit request must not become an instance itself, not even next to --tray: an empty runtime
// folder means that neither a lock nor a socket was left behind.
TEST_F(ProgramProcess, QuitWithNoInstanceEndsWithOneAndCreatesNothing) {
    EXPECT_EQ(run({"--quit"}), 1);
    EXPECT_EQ(run({"--tray", "--quit"}), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
}

TEST_F(ProgramProcess, HelpAndUnknownOptionsStartNothing) {
    auto help = start({"--help"});
    EXPECT_EQ(help->waitExit(20s), 0);
    auto unknown = start({"--bogus"});
    EXPECT_EQ(unknown->waitExit(20s), 1);
    // The numbers follow the order of the starts above: help was first, the unknown option second.
    const std::string helpText = platform::readFile(dir_ / "out-1").value_or("");
    EXPECT_NE(helpText.find("--control on|off"), std::string::npos) << helpText;
    EXPECT_NE(platform::readFile(dir_ / "out-2").value_or("").find("unknown option --bogus"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
}

// make run refuses, before building or starting anything, what would leave its printed link dead.
TEST_F(ProgramProcess, MakeRunStopsWithAReasonWhenAHostRunsOrItsPortIsTaken) {
    // Runs the script with the test's runtime folder, so it looks for a host where this fixture
    // starts one, and returns the exit code together with everything the script printed.
    const auto runScript = [&](const std::vector<std::string>& env) {
        std::vector<std::string> all{"XDG_RUNTIME_DIR=" + dir_ / "run"};
        all.insert(all.end(), env.begin(), env.end());
        const std::string output = dir_ / ("run-" + std::to_string(++started_));
        ChildProcess script({"/bin/bash", KAVRI_SOURCE_DIR "/scripts/run"}, all, output);
        const int code = script.waitExit(20s).value_or(-1);
        return std::make_pair(code, platform::readFile(output).value_or(""));
    };

    auto instance = startInstance();
    const auto [hostCode, hostText] = runScript({});
    EXPECT_EQ(hostCode, 1);
    EXPECT_NE(hostText.find("kavri-host already runs"), std::string::npos) << hostText;
    // The instance must be gone before the second half; otherwise the script would stop because of
    // the running host again and never show its answer to a taken port.
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(instance->waitExit(5s), 0);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address was zeroed, so its port is 0 and the kernel picks a free one; getsockname then
    // reads back which. A fixed number could collide with something else on the machine.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const auto [portCode, portText] = runScript({"KAVRI_PLATFORM_PORT=" + port});
    ::close(listener);
    EXPECT_EQ(portCode, 1);
    EXPECT_NE(portText.find("port " + port + " on 127.0.0.1 is taken"), std::string::npos) << portText;
    EXPECT_EQ(portText.find("http"), std::string::npos) << "no link printed";
}

// A start while an instance runs asks that one to show itself and ends with 0, with or without
// --tray. Two such starts must therefore log "tray: show" twice, while the first process lives on.
TEST_F(ProgramProcess, SecondStartHandsOverAndQuitEndsTheInstance) {
    auto instance = startInstance();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(run({"--tray"}), 0);
    EXPECT_TRUE(eventually([&] { return count("tray: show") == 2; }));
    // A wait of 0 ms only looks. The result is an optional, so false means "still running", not
    // exit code 0.
    EXPECT_FALSE(instance->waitExit(0ms));

    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(instance->waitExit(5s), 0);
    EXPECT_NE(logText().find("tray: quit"), std::string::npos);
    // The program ended, so a new start is a first instance again.
    auto again = startInstance();
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(again->waitExit(5s), 0);
}

TEST_F(ProgramProcess, ControlSwitchReachesTheRunningInstanceOrTheSavedChoice) {
    const auto savedControl = [&] {
        return platform::readFile(dir_ / "config/KavriHost/settings.json").value_or("");
    };
    EXPECT_EQ(run({"--control", "maybe"}), 1);
    // With no instance to ask, the command writes the choice to the settings file itself and still
    // ends with 0.
    EXPECT_EQ(run({"--control", "off"}), 0);
    EXPECT_NE(savedControl().find("\"allowControl\": false"), std::string::npos) << savedControl();

    // Starts with the saved "off", so the "on" below is a real change that has to reach the
    // running process as well as the file.
    auto instance = startInstance();
    EXPECT_EQ(run({"--control", "on"}), 0);
    EXPECT_TRUE(eventually([&] { return count("tray: control on") == 1; }));
    EXPECT_NE(savedControl().find("\"allowControl\": true"), std::string::npos) << savedControl();
    EXPECT_FALSE(instance->waitExit(0ms));
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(instance->waitExit(5s), 0);
}

TEST_F(ProgramProcess, HungInstanceMakesQuitEndWithTwoAfterTheWaitAndIsNotKilled) {
    auto instance = startInstance();
    // A stopped process keeps its lock and its listening socket but can't answer, which is how a
    // hang looks from outside.
    instance->signal(SIGSTOP);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--quit"}), 2);
    // The lower bound shows that quit really waited before it gave up with 2; the 20 s limit in
    // run bounds it from above.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 9900ms);
    EXPECT_FALSE(instance->waitExit(0ms));
    // Once it runs again it finds the request that waited for it.
    instance->signal(SIGCONT);
    EXPECT_EQ(instance->waitExit(5s), 0);
}

TEST_F(ProgramProcess, InstanceKilledDuringTheWaitCountsAsEnded) {
    auto instance = startInstance();
    instance->signal(SIGSTOP);
    // Uses start instead of run, because the test has to act while the quit request is still
    // waiting.
    auto quitter = start({"--quit"});
    // Killed before the request was even sent, it would rightly count as no instance at all.
    ASSERT_TRUE(eventually([&] { return waitsForTheInstance(*quitter); }));
    EXPECT_FALSE(quitter->waitExit(0ms));
    instance->signal(SIGKILL);
    // The kernel closes a killed process's files, which ends the wait on the lock; quit then
    // reports success, because the instance is gone.
    EXPECT_EQ(quitter->waitExit(3s), 0);
    // ChildProcess reports death by a signal the way shells do, as 128 plus the signal number: 137
    // for SIGKILL, which is 9.
    EXPECT_EQ(instance->waitExit(3s), 128 + SIGKILL);
    // The killed instance left its socket behind; that is no instance.
    EXPECT_EQ(run({"--quit"}), 1);
    // The stale socket file must not keep a new instance from listening at the same path.
    auto next = startInstance();
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(next->waitExit(5s), 0);
}

TEST_F(ProgramProcess, TerminationSignalEndsTheInstanceCleanly) {
    auto instance = startInstance();
    instance->signal(SIGTERM);
    EXPECT_EQ(instance->waitExit(5s), 0);
    EXPECT_NE(logText().find("tray: quit"), std::string::npos);
    // Unlike SIGKILL, SIGTERM lets the program finish its quit path, so the socket file has to be
    // gone.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run/KavriHostTray.sock"));
}

}  // namespace
}  // namespace kavri_host
