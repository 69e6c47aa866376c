#include <atomic>
#include <cstdlib>

#include <tavrel/base/memory.h>
#include <tavrel/base/memory_hook.h>

namespace {

// A test's countdown: the allocation that brings it to 0 fails.
std::atomic<long> countdown{0};
std::atomic<long> made{0};

bool refused() {
    made.fetch_add(1, std::memory_order_relaxed);
    long left = countdown.load(std::memory_order_relaxed);
    return left > 0 && countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

long memory_fail_allocation(long n) {
    countdown.store(n);
    return made.exchange(0);
}

void* memory_allocate(std::size_t size) {
    return refused() ? nullptr : std::malloc(size);
}

void* memory_resize(void* block, std::size_t size) {
    return refused() ? nullptr : std::realloc(block, size);
}

void memory_release(void* block) {
    std::free(block);
}

#if defined(_WIN32)
#include <malloc.h>
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : _aligned_malloc(size, alignment);
}

void memory_release_aligned(void* block) {
    _aligned_free(block);
}
#else
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : std::aligned_alloc(alignment, size);
}

void memory_release_aligned(void* block) {
    std::free(block);
}
#endif
