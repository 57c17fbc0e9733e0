/*
 * Caches the processor's AVX2 answer; builds for other architectures report false.
 */
#include "media/cpu_features.h"

namespace kavri_host {

bool cpuHasAvx2() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

}  // namespace kavri_host
