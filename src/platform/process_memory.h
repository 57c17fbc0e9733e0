#pragma once

namespace kavri_host::platform {

// Hands the memory this process has freed back to the system. The allocator keeps large freed
// blocks (pictures, encoder buffers) for reuse, so a host that stopped encoding would otherwise go on
// holding the memory of its last viewer.
void releaseFreedMemory();

// Keeps the allocator from holding on to ever larger freed blocks, spread over a pool per thread. Left
// to itself it learns from each large block freed to serve blocks up to that size from those pools
// and to keep that much free memory at their ends, where releaseFreedMemory does not reach: every
// viewer's encoder then left megabytes resident for good. Called once at start, before other threads.
void boundFreedMemory();

}  // namespace kavri_host::platform
