#include "platform/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host::platform {
namespace {

constexpr size_t kMiB = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

void touchAndFree(size_t size) {
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    std::free(block);
}

// What a viewer's session does on its own threads: an encoder's worth of picture buffers, written and
// freed when the viewer leaves.
void viewerSession() {
    std::vector<char*> blocks;
    for (int i = 0; i < 12; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(2 * kMiB)));
        std::memset(blocks.back(), 1, 2 * kMiB);
    }
    for (char* block : blocks) std::free(block);
}

TEST(ProcessMemory, AViewersFreedBuffersGoBackToTheSystemAfterALargerBlockWasFreed) {
    if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the one being configured";
    boundFreedMemory();
    // Left to itself, glibc would from now on serve blocks up to this size from the pools of the
    // thread that asks, and keep twice as much free at a pool's end.
    touchAndFree(16 * kMiB);
    const size_t pooledBefore = mallinfo2().arena;
    std::thread(viewerSession).join();
    releaseFreedMemory();
    EXPECT_LT(mallinfo2().arena, pooledBefore + 4 * kMiB);
}

// The pools glibc keeps, as its own report lists them.
int poolCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    malloc_info(0, report);
    std::fclose(report);
    const std::string listing(text, size);
    std::free(text);
    int pools = 0;
    const std::string mark = "<heap nr=";
    for (size_t at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + 1)) ++pools;
    return pools;
}

TEST(ProcessMemory, ThreadsOfManySessionsShareAFewPools) {
    if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the one being configured";
    boundFreedMemory();
    constexpr int kThreads = 6;
    // All at once, so that none can take over a pool another left.
    std::latch allocated(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&allocated] {
            void* block = std::malloc(64);
            allocated.arrive_and_wait();
            std::free(block);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_LE(poolCount(), 2);
}

}  // namespace
}  // namespace kavri_host::platform
