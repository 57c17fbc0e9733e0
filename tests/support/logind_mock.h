#pragma once

#include "platform/linux/dbus_call.h"
#include "support/child_process.h"
#include "support/dbus_mock_calls.h"
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace kavri_host::testing {

// A private bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS points at it for the life of
// the object) with a mock logind on it, holding one active session "c1" that XDG_SESSION_ID names.
class LogindMock {
public:
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

    LogindMock() {
        address_ = "unix:path=" + dir_ / "bus";
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, std::vector<std::string>{},
            dir_ / "bus.log");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("XDG_SESSION_ID", "c1", 1);
        if (!eventually([&] { return ::access((dir_ / "bus").c_str(), F_OK) == 0; })) return;
        logind_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, dir_ / "logind.log");
        if (!eventually([&] { return mock("AddSession", g_variant_new("(ssusb)", "c1", "seat0", ::getuid(), "me", TRUE)); }))
            return;
        ready_ = true;
    }
    ~LogindMock() {
        logind_.reset();
        bus_.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ::unsetenv("XDG_SESSION_ID");
    }
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    bool ready() const { return ready_; }

    // A method of the mock's own interface on the manager (or `path`).
    bool mock(const char* method, GVariant* parameters, const char* path = "/org/freedesktop/login1") {
        return static_cast<bool>(platform::dbus::call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", path,
                                                      "org.freedesktop.DBus.Mock", method, parameters, nullptr));
    }
    void setLocked(bool locked) {
        platform::dbus::call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", kSessionPath,
                             "org.freedesktop.login1.Session", "SetLockedHint", g_variant_new("(b)", locked), nullptr);
    }
    // The names of the methods called on `path` so far, space-separated.
    std::string calls(const char* path = "/org/freedesktop/login1") {
        return mockCalls(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", path);
    }

private:
    TempDir dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> logind_;
    bool ready_ = false;
};

}  // namespace kavri_host::testing
