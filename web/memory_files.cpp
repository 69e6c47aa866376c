#include "memory_files.h"

#include <cstdint>
#include <cstdlib>

namespace tavrel::web {

namespace {
MemoryInput input;
MemoryOutput output;
}  // namespace

MemoryInput& memory_input() {
    return input;
}

MemoryOutput& memory_output() {
    return output;
}

bool memory_output_reserve(std::size_t size) {
    if (size <= output.capacity) return true;
    // Growth by half at least: writes past a reservation stay linear.
    std::size_t grown =
        output.capacity > SIZE_MAX / 3 * 2 ? SIZE_MAX : output.capacity + output.capacity / 2;
    std::size_t capacity = size > grown ? size : grown;
    void* data = std::realloc(output.data, capacity);
    if (data == nullptr) return false;
    output.data = static_cast<std::uint8_t*>(data);
    output.capacity = capacity;
    return true;
}

void memory_output_release() {
    std::free(output.data);
    output = MemoryOutput{};
}

}  // namespace tavrel::web
