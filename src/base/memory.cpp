// The memory seam: the C library's allocator. (The tests link a twin of
// this file in its place that can refuse the n-th allocation.)
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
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

}  // namespace tavrel
