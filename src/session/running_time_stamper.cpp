/*
 * Adds the smallest arrival offset seen so far to each capture time.
 */
#include "session/running_time_stamper.h"

#include <algorithm>

namespace kavri_host {

uint64_t RunningTimeStamper::stamp(int64_t taken, int64_t now) {
    const int64_t offset = now - taken;
    if (!offset_ || offset < *offset_) offset_ = offset;
    auto stamp = static_cast<uint64_t>(std::max<int64_t>(0, taken + *offset_));
    // A repeated or backward time moves one nanosecond past its predecessor: 500 after 500 gives
    // 501.
    if (last_ && stamp <= *last_) stamp = *last_ + 1;
    last_ = stamp;
    return stamp;
}

}  // namespace kavri_host
