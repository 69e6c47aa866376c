// The memory seam: the C library's allocator. (The tests link a twin of
// this file in its place that can refuse the n-th allocation.)
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

#include <tavrel/base/memory.h>

namespace tavrel {

void* memory_allocate(std::size_t size) {
    return std::malloc(size);
}

void* memory_resize(void* block, std::size_t size) {
    return std::realloc(block, size);
}

void memory_release(void* block) {
    std::free(block);
}

#if defined(_WIN32)
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return _aligned_malloc(size, alignment);
}

void memory_release_aligned(void* block) {
    _aligned_free(block);
}
#else
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return std::aligned_alloc(alignment, size);
}

void memory_release_aligned(void* block) {
    std::free(block);
}
#endif

#if defined(__linux__)
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
#else
constexpr std::size_t LARGE_PAGE = 4096;  // a page: the kernel's copies want no less
#endif

void* memory_allocate_large_pages(std::size_t size) {
    if (size > SIZE_MAX - LARGE_PAGE) return nullptr;
    std::size_t whole = size == 0 ? LARGE_PAGE : (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    void* block = memory_allocate_aligned(LARGE_PAGE, whole);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where huge pages are off, or none is free, the block
    // has ordinary pages.
    if (block != nullptr) (void)madvise(block, whole, MADV_HUGEPAGE);
#endif
    return block;
}

}  // namespace tavrel
