#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kavri_host::platform {

// ControlOn/ControlOff: the user allowed or stopped control of this PC from the command line.
// AccountChanged: this PC was linked to an account or unlinked from it.
enum class InstanceRequest { Quit, Show, ControlOn, ControlOff, AccountChanged };

// Held by the running instance for its whole life; released when destroyed or when the process dies.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Receives requests from later starts of the program while it exists.
class RequestListener {
public:
    virtual ~RequestListener() = default;
};

// One instance per user session, and the requests a later start sends to it.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // The lock, or nullptr when another process holds it.
    virtual std::unique_ptr<InstanceLock> acquire() = 0;
    // Hands a request to the running instance; false when no instance listens.
    virtual bool send(InstanceRequest request) = 0;
    // True when a lock has ever been made here (the instance may have ended since). Creates nothing.
    virtual bool lockExists() = 0;
    // Waits until no process holds the lock. True when that happened within the timeout.
    // Never takes the lock for longer than the check.
    virtual bool waitForRelease(std::chrono::milliseconds timeout) = 0;
    // Calls onRequest on the listener's own thread for every request from a process of the same user.
    // Returns nullptr when listening is impossible.
    virtual std::unique_ptr<RequestListener> listen(std::function<void(InstanceRequest)> onRequest) = 0;
};

// The lock file and the request socket live in runtimeDir.
std::unique_ptr<SingleInstance> makeSingleInstance(const std::string& runtimeDir);

}  // namespace kavri_host::platform
