#pragma once

#include "platform/linux/dbus_call.h"
#include "support/child_process.h"
#include "support/dbus_mock_calls.h"
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kavri_host::testing {

// A private session bus (DBUS_SESSION_BUS_ADDRESS points at it for the life of the object) on which
// the test puts mock desktop services: the notification daemon, the screen saver, a tray watcher.
class SessionBusMock {
public:
    SessionBusMock() {
        address_ = "unix:path=" + dir_ / "session";
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_},
            std::vector<std::string>{}, dir_ / "session.log");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ready_ = eventually([&] { return ::access((dir_ / "session").c_str(), F_OK) == 0; });
    }
    ~SessionBusMock() {
        mocks_.clear();
        bus_.reset();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    SessionBusMock(const SessionBusMock&) = delete;
    SessionBusMock& operator=(const SessionBusMock&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // The notification daemon of dbusmock's template.
    bool addNotifications() {
        return start({"-t", "notification_daemon"}, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    }
    // An object `name` at `path` whose methods the test then adds with method().
    bool addObject(const std::string& name, const std::string& path, const std::string& interface) {
        return start({name, path, interface}, name, path);
    }
    bool method(const std::string& name, const std::string& path, const char* interface, const char* method,
                const char* in, const char* out, const char* code) {
        return static_cast<bool>(platform::dbus::call(G_BUS_TYPE_SESSION, name.c_str(), path.c_str(),
                                                      "org.freedesktop.DBus.Mock", "AddMethod",
                                                      g_variant_new("(sssss)", interface, method, in, out, code), nullptr));
    }
    // The methods called on the object so far, each as name(first argument printed), space-separated.
    std::string calls(const std::string& name, const std::string& path) {
        return mockCalls(G_BUS_TYPE_SESSION, name.c_str(), path.c_str(), true);
    }

private:
    bool start(std::vector<std::string> arguments, const std::string& name, const std::string& path) {
        std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        mocks_.push_back(std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_},
                                                        dir_ / ("mock" + std::to_string(mocks_.size()) + ".log")));
        return eventually([&] {
            return static_cast<bool>(platform::dbus::call(G_BUS_TYPE_SESSION, name.c_str(), path.c_str(),
                                                          "org.freedesktop.DBus.Mock", "GetCalls", nullptr, nullptr));
        });
    }

    TempDir dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::vector<std::unique_ptr<ChildProcess>> mocks_;
    bool ready_ = false;
};

}  // namespace kavri_host::testing
