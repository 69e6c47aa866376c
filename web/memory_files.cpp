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

// The output's bytes, on the module: {parts, starts, held}, or null: the
// file's bytes in buffers (Uint8Arrays), parts[i] from position starts[i],
// held bytes in all. The room is the module's tavrelSpare (a list of
// ArrayBuffers) when the page has handed one back that fits without wasting
// half of it (its pages already touched: the first touch of fresh memory
// costs more than the conversion), else a new buffer, zeroed and untouched,
// so room reserved and never written costs the page no memory. It grows by
// another part, so the bytes written stay where they are.
EM_JS(int, web_output_room, (std::size_t capacity), {
    const size = capacity >>> 0;
    let output = Module["tavrelOutput"];
    if (!output) {
        output = {parts : [], starts : [], held : 0};
        const spare = Module["tavrelSpare"];
        let spareSize = 0;
        for (const buffer of spare || []) spareSize += buffer.byteLength;
        if (spare && spareSize >= size && spareSize / 2 <= size) {
            for (const buffer of spare) {
                output.starts.push(output.held);
                output.parts.push(new Uint8Array(buffer));
                output.held += buffer.byteLength;
            }
            Module["tavrelSpare"] = null;
        }
    }
    if (output.held < size) {
        let bytes;
        try {
            bytes = new Uint8Array(size - output.held);
        } catch (error) {
            return 0;  // no memory for it
        }
        output.starts.push(output.held);
        output.parts.push(bytes);
        output.held = size;
    }
    Module["tavrelOutput"] = output;
    return 1;
});

// Writes are mostly in order: the search starts at the part the last one
// ended in.
EM_JS(void, web_output_write, (std::size_t position, const void* data, std::size_t size), {
    const output = Module["tavrelOutput"];
    let at = position >>> 0;
    let from = data >>> 0;
    let left = size >>> 0;
    let i = output.last || 0;
    while (left > 0) {
        while (at < output.starts[i]) i -= 1;
        while (at >= output.starts[i] + output.parts[i].length) i += 1;
        const part = output.parts[i];
        const offset = at - output.starts[i];
        const count = Math.min(left, part.length - offset);
        part.set(HEAPU8.subarray(from, from + count), offset);
        at += count;
        from += count;
        left -= count;
    }
    output.last = i;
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
    // Growth by half at least: writes past a reservation make few parts.
    std::size_t grown =
        output.capacity > SIZE_MAX / 3 * 2 ? SIZE_MAX : output.capacity + output.capacity / 2;
    std::size_t capacity = size > grown ? size : grown;
    if (web_output_room(capacity) == 0) return false;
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
