#pragma once

#include "platform/linux/unique_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kavri_host::platform {

// An eventfd that one thread signals and another polls, to wake it from its wait. Signals made before
// the waiter clears it are seen as one.
class WakeFd {
public:
    WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int fd() const { return fd_.get(); }

    // Safe from any thread. A full counter (EAGAIN) still wakes the waiter, so the result does not matter.
    void signal() const {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
    }

    // Takes the signals seen so far, so that the next poll waits again.
    void clear() const {
        uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(fd_.get(), &count, sizeof count);
    }

private:
    UniqueFd fd_;
};

}  // namespace kavri_host::platform
