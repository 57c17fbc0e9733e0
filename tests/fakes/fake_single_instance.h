#pragma once

#include "platform/single_instance.h"

#include <vector>

namespace kavri_host::fakes {

// A scripted instance registry: says whether an instance listens, whether its lock exists and
// whether it ends within a wait, and records what was sent.
class FakeSingleInstance : public platform::SingleInstance {
public:
    bool listening = false;
    bool lockPresent = false;
    bool endsWithinWait = true;
    std::vector<platform::InstanceRequest> sent;
    std::vector<std::chrono::milliseconds> waits;

    std::unique_ptr<platform::InstanceLock> acquire() override { return nullptr; }
    bool send(platform::InstanceRequest request) override {
        if (!listening) return false;
        sent.push_back(request);
        return true;
    }
    bool lockExists() override { return lockPresent; }
    bool waitForRelease(std::chrono::milliseconds timeout) override {
        waits.push_back(timeout);
        return endsWithinWait;
    }
    std::unique_ptr<platform::RequestListener> listen(std::function<void(platform::InstanceRequest)>) override {
        return nullptr;
    }
};

}  // namespace kavri_host::fakes
