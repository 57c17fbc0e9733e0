#include "platform/process_memory.h"

#include <malloc.h>

namespace kavri_host::platform {

namespace {
// Blocks this large come from, and go straight back to, the system. Setting the thresholds at all is
// what matters: fixed, they are no longer raised after a large free (up to 32 MiB served from the
// pools and 64 MiB kept at a pool's end). A mebibyte keeps a large compressed picture and its packets
// in the pools, where reusing them costs no page faults, and puts the encoder's pictures outside.
constexpr int kLargeBlock = 1024 * 1024;
// Each new thread gets a pool of its own, up to eight per core, and the threads every viewer's session
// starts leave freed memory scattered over all of them. Two pools keep that scatter small; the host's
// few busy threads rarely wait for each other's.
constexpr int kPools = 2;
}  // namespace

void releaseFreedMemory() { malloc_trim(0); }

void boundFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    mallopt(M_ARENA_MAX, kPools);
}

}  // namespace kavri_host::platform
