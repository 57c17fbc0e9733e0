#include "platform/process_memory.h"

#include <malloc.h>

namespace kavri_host::platform {

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace kavri_host::platform
