#include "memory_files.h"

#include <emscripten/emscripten.h>

#include <cstdint>

namespace tavrel::web {

namespace {
MemoryInput input;
MemoryOutput output;
}  // namespace

// The input's bytes, on the module: {pieces, pieceSize}, the file's bytes
// in pieces of pieceSize (the last one shorter).
EM_JS(void, web_input_copy, (std::size_t position, void* data, std::size_t size), {
    const input = Module["tavrelInput"];
    let at = position >>> 0;
    let to = data >>> 0;
    let left = size >>> 0;
    while (left > 0) {
        const piece = input.pieces[Math.floor(at / input.pieceSize)];
        const offset = at % input.pieceSize;
        const count = Math.min(left, piece.length - offset);
        HEAPU8.set(piece.subarray(offset, offset + count), to);
        at += count;
        to += count;
        left -= count;
    }
});

// The output's bytes, on the module: {bytes}, or null. The room is the
// module's tavrelSpare when the page has handed one back that fits without
// wasting half of it (its pages already touched: the first touch of fresh
// memory costs more than the conversion), else a new buffer, zeroed and
// untouched, so room reserved and never written costs the page no memory.
EM_JS(int, web_output_room, (std::size_t kept, std::size_t capacity), {
    const size = capacity >>> 0;
    const spare = Module["tavrelSpare"];
    let bytes;
    if (spare && spare.byteLength >= size && spare.byteLength / 2 <= size) {
        bytes = new Uint8Array(spare, 0, size);
        Module["tavrelSpare"] = null;
    } else {
        try {
            bytes = new Uint8Array(size);
        } catch (error) {
            return 0;  // no memory for it
        }
    }
    const old = Module["tavrelOutput"];
    if (old) bytes.set(old.bytes.subarray(0, kept >>> 0));
    Module["tavrelOutput"] = {bytes};
    return 1;
});

EM_JS(void, web_output_write, (std::size_t position, const void* data, std::size_t size), {
    const from = data >>> 0;
    Module["tavrelOutput"].bytes.set(HEAPU8.subarray(from, from + (size >>> 0)), position >>> 0);
});

EM_JS(void, web_output_release, (), { Module["tavrelOutput"] = null; });

MemoryInput& memory_input() {
    return input;
}

void memory_input_copy(std::size_t position, void* data, std::size_t size) {
    web_input_copy(position, data, size);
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
    if (web_output_room(output.size, capacity) == 0) return false;
    output.capacity = capacity;
    return true;
}

void memory_output_write(std::size_t position, const void* data, std::size_t size) {
    web_output_write(position, data, size);
}

void memory_output_release() {
    web_output_release();
    output = MemoryOutput{};
}

}  // namespace tavrel::web
