/*
 * Starts a program with posix_spawn and follows it to its exit, with a general polling helper
 * beside it. The constructor leaves a pid, or -1 when the spawn failed; waitExit polls that pid,
 * and the exit code it stores tells later calls and the destructor that the child has already been
 * reaped.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavri_host::testing {

// A real child process with its standard output and error sent to a file; killed if still running
// when the test ends.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& outputPath) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const auto& e : extraEnv) {
            // The '=' stays in the name, so an extra "HOME=/x" replaces "HOME=/root" but leaves
            // "HOMEPAGE=1" alone; entries must have the form NAME=value.
            const auto name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
            env.push_back(e);
        }
        // Both arrays borrow the strings' storage, so argv and env must stay unchanged until
        // posix_spawn returns.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Duplicating descriptor 1 after it is opened puts errors in the same file, in the order
        // written.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawn does not search PATH, so the first argument must be a path to the program.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        // A reaped pid may already belong to another process, so it is not signalled; waiting
        // after the kill leaves no zombie.
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    // The exit code (128 + signal when killed), or nothing when it still runs after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (exitCode_) return exitCode_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // A child ended by SIGKILL (9) gives 137.
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitCode_;
            }
            // Tested after waitpid, so even a zero timeout notices a child that has already
            // exited.
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Polls until the condition holds or the timeout passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition runs before the clock is read, so it is tried at least once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kavri_host::testing
