// The page's files: the one input the conversion reads and the one output it
// writes, both JavaScript buffers outside the module's memory (the input as
// the pieces the file was read in, the output as the parts its room was made
// in, handed to the page as they are), so neither grows the module's memory
// nor is copied into or out of it whole. The conversion library reaches them
// through its own seams (file_io.h for the input, the file sink for the
// output), linked in place of the system's; a page worker converts one file
// at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::web {

// The descriptor file_open_read gives for the input; never one of the
// system's.
constexpr int MEMORY_INPUT_DESCRIPTOR = 1000;

// The input's bytes are the module's `tavrelInput` (worker.js reads them).
struct MemoryInput {
    const char* name = nullptr;  // what the conversion opens it by
    std::size_t size = 0;
    std::size_t position = 0;  // of the sequential reads
    bool open = false;
};

// The output's bytes are the module's `tavrelOutput` (worker.js takes them).
struct MemoryOutput {
    const char* name = nullptr;  // what the conversion creates it by
    std::size_t size = 0;        // bytes written, up to the furthest position
    std::size_t capacity = 0;    // bytes held
    std::size_t position = 0;    // where the next write goes
    bool open = false;
};

MemoryInput& memory_input();
// Copies `size` bytes of the input from `position`, all within it, to `data`.
void memory_input_copy(std::size_t position, void* data, std::size_t size);
MemoryOutput& memory_output();

// Makes room for at least `size` bytes of output, growing it by at least half
// of what it holds; false without the memory.
bool memory_output_reserve(std::size_t size);
// Copies `size` bytes to the output at `position`, within the room made.
void memory_output_write(std::size_t position, const void* data, std::size_t size);
// Lets go of the output's bytes.
void memory_output_release();

}  // namespace tavrel::web
