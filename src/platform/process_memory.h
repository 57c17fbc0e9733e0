#pragma once

namespace kavri_host::platform {

// Hands the memory this process has freed back to the system. The allocator keeps large freed
// blocks (pictures, encoder buffers) for reuse, so a host that stopped encoding would otherwise go on
// holding the memory of its last viewer.
void releaseFreedMemory();

}  // namespace kavri_host::platform
