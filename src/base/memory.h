// Memory for the modules' buffers, in one place: plain blocks, and blocks
// aligned for the kernel's fast copies (which the platforms release
// differently). Every function returns null when the memory cannot be had;
// the tests link a twin of memory.cpp that can make that happen.
#pragma once

#include <cstddef>

namespace tavrel {

void* memory_allocate(std::size_t size);
// Like realloc: null, the block unchanged, when the memory cannot be had.
void* memory_resize(void* block, std::size_t size);
void memory_release(void* block);

// size a multiple of alignment, a power of two; released by
// memory_release_aligned only.
void* memory_allocate_aligned(std::size_t alignment, std::size_t size);
void memory_release_aligned(void* block);

// A block for one processor's bulk copies, which the system may back with
// large pages where it gives them for the asking (Linux: transparent huge
// pages of 2 MiB, asked for by madvise): the kernel's copies into and out
// of it, and its first touches, then cost less. Such pages are whole: a
// block of 800 KiB then takes 2 MiB. Released by memory_release_aligned.
void* memory_allocate_large_pages(std::size_t size);

}  // namespace tavrel
