#pragma once

#include <cstdint>
#include <optional>

namespace kavri_host {

// Puts a track's own timestamps (when each picture or sound was taken) on the pipeline's running
// time. webrtcbin holds each buffer until the pipeline's clock reaches its time, so that time must
// never lie ahead: the offset between the two clocks is the smallest seen, taken as each buffer
// arrives. Taken from the first buffer alone, it held every later one back by what the first took
// from capture to here (the first key frame's encoding, tens of milliseconds). Times only grow.
class RunningTimeStamper {
public:
    // `taken`: the caller's timestamp; `now`: the running time as the buffer arrives; both in ns.
    uint64_t stamp(int64_t taken, int64_t now);

private:
    std::optional<int64_t> offset_;
    std::optional<uint64_t> last_;
};

}  // namespace kavri_host
