#include "platform/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kavri_host::platform {
namespace {

constexpr size_t kMiB = 1024 * 1024;

void touchAndFree(size_t size) {
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    std::free(block);
}

// What a viewer's session does on its own threads: an encoder's worth of megabyte buffers, written
// and freed when the viewer leaves.
void viewerSession() {
    std::vector<char*> blocks;
    for (int i = 0; i < 24; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kMiB)));
        std::memset(blocks.back(), 1, kMiB);
    }
    for (char* block : blocks) std::free(block);
}

TEST(ProcessMemory, AViewersFreedBuffersGoBackToTheSystemAfterALargerBlockWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the one being configured";
#endif
    boundFreedMemory();
    // Left to itself, glibc would from now on serve blocks up to this size from the pools of the
    // thread that asks, and keep twice as much free at a pool's end.
    touchAndFree(16 * kMiB);
    const size_t pooledBefore = mallinfo2().arena;
    std::thread(viewerSession).join();
    releaseFreedMemory();
    EXPECT_LT(mallinfo2().arena, pooledBefore + 4 * kMiB);
}

}  // namespace
}  // namespace kavri_host::platform
