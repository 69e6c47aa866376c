// The tests' memory, thread-start and file-sink seams: the library's own behaviour, plus
// the faults a test asks for. Linked as objects, so that the library's
// memory.cpp, threads_start.cpp and file_sink.cpp are never taken from its archives.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include <tavrel/base/memory.h>
#include <tavrel/base/threads.h>
#include <tavrel/text/fd_sink.h>
#include <tavrel/text/file_sink.h>

#include "test_seams.h"

namespace {

// The countdown: the allocation that brings it to 0 fails.
std::atomic<long> countdown{0};
std::atomic<long> made{0};
std::atomic<long> held{0};

void* counted(void* block) {
    if (block != nullptr) held.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void uncounted(void* block) {
    if (block != nullptr) held.fetch_sub(1, std::memory_order_relaxed);
}

bool refused() {
    made.fetch_add(1, std::memory_order_relaxed);
    long left = countdown.load(std::memory_order_relaxed);
    return left > 0 && countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

// Threads still to be let start; negative: every one.
std::atomic<int> threads_left{-1};
std::atomic<int> threads_let{0};

std::atomic<int> creation_error{0};

// Atomic, so that streams opened on other threads read it safely.
std::atomic<TextFileStage> file_stage{nullptr};

}  // namespace

long memory_blocks_held() {
    return held.load();
}

long memory_fail_allocation(long n) {
    countdown.store(n);
    return made.exchange(0);
}

void threads_refuse_after(int allowed) {
    threads_left.store(allowed);
}

int threads_started() {
    return threads_let.exchange(0);
}

void text_refuse_file_creation(int error) {
    creation_error.store(error);
}

void text_stage_file_sinks(TextFileStage stage) {
    file_stage = stage;
}

namespace tavrel {

void* memory_allocate(std::size_t size) {
    return refused() ? nullptr : counted(std::malloc(size));
}

void* memory_resize(void* block, std::size_t size) {
    if (refused()) return nullptr;
    void* resized = std::realloc(block, size);
    if (block == nullptr) return counted(resized);
    return resized;
}

void memory_release(void* block) {
    uncounted(block);
    std::free(block);
}

#if defined(_WIN32)
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : counted(_aligned_malloc(size, alignment));
}

void memory_release_aligned(void* block) {
    uncounted(block);
    _aligned_free(block);
}
#else
void* memory_allocate_aligned(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : counted(std::aligned_alloc(alignment, size));
}

void memory_release_aligned(void* block) {
    uncounted(block);
    std::free(block);
}
#endif

// Aligned as the library's, without its advice for huge pages: which pages
// back the block is no test's concern.
void* memory_allocate_large_pages(std::size_t size) {
    constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
    if (size > SIZE_MAX - LARGE_PAGE) return nullptr;
    std::size_t whole = size == 0 ? LARGE_PAGE : (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    return memory_allocate_aligned(LARGE_PAGE, whole);
}

bool thread_start_allowed() {
    int left = threads_left.load();
    while (left > 0 && !threads_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) threads_let.fetch_add(1);
    return left != 0;
}

Status text_create_file_sink(const char* name, TextSink* sink, FileIdentity* identity,
                             bool* flush_each_write) {
    *flush_each_write = false;
    if (int error = creation_error.load(); error != 0) {
        errno = error;
        return STATUS_OPEN_FAILED;
    }
    Status status = fd_sink_create(name, sink, identity);
    TextFileStage stage = file_stage.load();
    if (status == STATUS_OK && stage != nullptr) *sink = stage(*sink, flush_each_write);
    return status;
}

}  // namespace tavrel
