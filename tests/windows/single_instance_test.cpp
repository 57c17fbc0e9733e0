/*
 * Tests the single-instance rule at two levels. The first tests start real instance_probe.exe
 * processes and judge them by exit codes, by the file of served requests and by which named
 * objects exist. The later ones use the class directly under a private name, with threads in the
 * part of the other instance. The process tests use the fixed KavriHostTray names, so they need a
 * session in which no other instance is running.
 */
#include "platform/single_instance.h"
#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace kavri_host::platform::windows {
namespace {

using namespace std::chrono_literals;

std::wstring besideThisProgram(const std::wstring& name) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// A started instance_probe.exe.
class Probe {
public:
    explicit Probe(const std::wstring& arguments) {
        // The program's path is quoted because it may contain spaces. The line is a local string
        // because CreateProcessW may write into the buffer it is given.
        std::wstring line = L"\"" + besideThisProgram(L"instance_probe.exe") + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        // When the start fails process_ stays empty, which started() reports; running() and
        // exitCode() need a started probe.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            process_ = UniqueHandle(started.hProcess);
            // Closing the thread's handle doesn't affect the probe, which is followed through its
            // process handle.
            CloseHandle(started.hThread);
        }
    }
    ~Probe() {
        // A probe left running by a failed test must not hold the instance for the next one.
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 99);
    }
    bool started() const { return static_cast<bool>(process_); }
    // A wait of zero returns at once, and a timeout means the process has not ended.
    bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    // The exit code, or -1 when the probe did not end in time.
    int exitCode(std::chrono::milliseconds limit = 30s) const {
        if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return static_cast<int>(code);
    }

private:
    UniqueHandle process_;
};

// Tries up to 1000 times with 10 ms between, so it gives up after at least ten seconds.
bool eventuallyTrue(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        Sleep(10);
    }
    return false;
}

// A file that can't be opened reads as empty text, so this can be polled before the probe has
// written anything.
std::string contents(const std::wstring& path) {
    std::ifstream file(path.c_str());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Opening a mutex by an event's name fails, and the other way round, so both kinds are tried. The
// handles close at once; one left open would keep the object alive and spoil later checks.
bool namedObjectExists(const wchar_t* name) {
    return static_cast<bool>(UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, name))) ||
           static_cast<bool>(UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, name)));
}

TEST(SingleInstanceProcesses, QuitWithoutARunningInstanceEndsWithOneAndMakesNothing) {
    Probe quit(L"--quit");
    ASSERT_TRUE(quit.started());
    EXPECT_EQ(quit.exitCode(), 1);
    EXPECT_FALSE(namedObjectExists(L"Local\\KavriHostTray"));
    EXPECT_FALSE(namedObjectExists(L"Local\\KavriHostTray.Quit"));
}

TEST(SingleInstanceProcesses, ASecondStartShowsTheRunningOneAndQuitEndsIt) {
    const std::wstring served = besideThisProgram(L"instance_served.txt");
    // The probe appends to this file, so lines left by an earlier run would break the comparison.
    DeleteFileW(served.c_str());
    Probe first(L"--served \"" + served + L"\"");
    ASSERT_TRUE(first.started());
    // Listening once its events exist.
    ASSERT_TRUE(eventuallyTrue([] { return namedObjectExists(L"Local\\KavriHostTray.Show"); }));

    // Both starts find the lock taken, send Show and end with 0, so each adds one line to the
    // file.
    for (const wchar_t* arguments : {L"", L"--tray"}) {
        Probe second(arguments);
        EXPECT_EQ(second.exitCode(), 0) << "with arguments: " << utf8FromWide(arguments);
    }
    // A second start may end before the first has written its line, hence the polling.
    EXPECT_TRUE(eventuallyTrue([&] { return contents(served) == "show\nshow\n"; })) << contents(served);
    EXPECT_TRUE(first.running());

    Probe quit(L"--quit --tray");
    EXPECT_EQ(quit.exitCode(), 0);
    // The instance had ended by then: its mutex release is what the quit waited for.
    EXPECT_FALSE(first.running());
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_FALSE(namedObjectExists(L"Local\\KavriHostTray"));
    DeleteFileW(served.c_str());
}

// The same class inside one process, under a name of the test's own.
class NamedInstance : public testing::Test {
protected:
    // The process id keeps test programs running side by side apart. The name is declared before
    // instance_, which is built from it.
    const std::wstring name_ = L"Local\\KavriTest" + std::to_wstring(GetCurrentProcessId());
    std::unique_ptr<SingleInstance> instance_ = makeNamedObjectInstance(name_);
};

TEST_F(NamedInstance, EveryRequestReachesTheListenerInOrder) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<InstanceRequest> heard;
    EXPECT_FALSE(instance_->send(InstanceRequest::Show)) << "nobody listens yet";
    auto listener = instance_->listen([&](InstanceRequest request) {
        std::lock_guard lock(mutex);
        heard.push_back(request);
        arrived.notify_all();
    });
    ASSERT_NE(listener, nullptr);
    const std::vector<InstanceRequest> sent{InstanceRequest::Show, InstanceRequest::ControlOn,
                                            InstanceRequest::ControlOff, InstanceRequest::AccountChanged,
                                            InstanceRequest::Quit};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Sent without holding the mutex, which the listener needs to record the request.
        ASSERT_TRUE(instance_->send(sent[i]));
        // The events are auto-reset: each request is heard before the next is sent.
        std::unique_lock lock(mutex);
        // The count must be exactly i + 1, and the limit turns a lost request into a failure
        // instead of an endless wait.
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return heard.size() == i + 1; }));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, sent);
}

TEST_F(NamedInstance, WaitForReleaseTimesOutWhileAnotherThreadHoldsTheLock) {
    EXPECT_FALSE(instance_->lockExists());
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread holder([&] {
        // Taken on another thread because a Windows mutex can be acquired again by the thread that
        // owns it. It must also be released there, which happens when this closure ends.
        auto lock = instance_->acquire();
        std::unique_lock guard(mutex);
        held = lock != nullptr;
        changed.notify_all();
        // Waiting lets go of guard but not of the instance lock, so the test can look at the held
        // state meanwhile.
        changed.wait(guard, [&] { return release; });
    });
    {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    EXPECT_TRUE(instance_->lockExists());
    EXPECT_EQ(instance_->acquire(), nullptr);
    EXPECT_FALSE(instance_->waitForRelease(100ms));
    {
        std::lock_guard guard(mutex);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_TRUE(instance_->waitForRelease(10s));
}

// An instance killed while it held the lock leaves the mutex abandoned: that instance has ended.
TEST_F(NamedInstance, AnOwnerThatDiedWithoutReleasingCountsAsEnded) {
    UniqueHandle abandoned;
    // TRUE makes the thread the mutex's first owner, and it ends without releasing. The handle is
    // kept outside the thread so that the abandoned mutex still exists for the checks.
    std::thread owner([&] { abandoned = UniqueHandle(CreateMutexW(nullptr, TRUE, name_.c_str())); });
    owner.join();
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(instance_->lockExists());
    // Waiting on an abandoned mutex succeeds with a result of its own, which has to count as
    // released.
    EXPECT_TRUE(instance_->waitForRelease(10s));
}

}  // namespace
}  // namespace kavri_host::platform::windows
