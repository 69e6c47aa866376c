// The image reader's input file: a read-only descriptor behind a read buffer,
// with its position kept here rather than asked of the kernel.
//
// Why a buffer: rows are a few kilobytes, and a system call per row (and
// another to ask the position) costs a third of a conversion on one
// processor. Reads of INPUT_BUFFER_SIZE fetch many rows at once; a request at
// least that large goes straight into the caller's memory.
//
// Positions are 64-bit byte offsets from the start of the file. The position
// is the next byte a read delivers, counted from the bytes read and the moves
// made through this file, so asking it never fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/base/status.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

// 128 KiB: small enough to stay in a level-2 cache until its rows are copied
// out, large enough that the system calls no longer count. Page-aligned,
// because the kernel copies into a destination that is not aligned to 32
// bytes at a third of its speed.
constexpr std::size_t INPUT_BUFFER_SIZE = 128 * 1024;
constexpr std::size_t INPUT_BUFFER_ALIGNMENT = 4096;
static_assert(INPUT_BUFFER_SIZE % INPUT_BUFFER_ALIGNMENT == 0, "aligned_alloc needs a multiple");

struct InputFile {
    int descriptor = -1;                    // -1 when none is open
    std::uint64_t descriptor_position = 0;  // where the descriptor stands
    std::uint8_t* buffer = nullptr;         // null: every read goes to the descriptor
    std::size_t next = 0;                   // buffer[next, end) not yet delivered
    std::size_t end = 0;
    std::uint8_t* spare = nullptr;  // a closed file's buffer, for its next open
    int error = 0;                  // errno of the last failed open, read or move; 0 when none

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens name read-only at position 0. STATUS_IO_FAILED when it cannot be
// opened. Without memory for the buffer the file is read unbuffered. A
// closed file keeps its buffer aside for its next open until it is
// destroyed: a reader that opens many files (a folder's) allocates it once,
// not a mapping and its removal a file.
Status input_open(InputFile& file, const char* name);
// Reads up to size bytes into data; the count that arrived (less only at the
// end of the file), or -1 on a read error.
std::int64_t input_read(InputFile& file, std::uint8_t* data, std::size_t size);
// The next size bytes in place, when the buffer already holds them all,
// and the position moved past them; null otherwise (input_read brings them).
// The bytes stay valid until the next call on the file.
const std::uint8_t* input_take(InputFile& file, std::size_t size);
// The bytes the buffer holds from the position on, without a read, and
// their count in *size (0 when it holds none); input_take moves past them.
const std::uint8_t* input_held(const InputFile& file, std::size_t* size);
// The position of the next byte a read delivers.
std::uint64_t input_position(const InputFile& file);
// Moves the position by distance (negative: back). STATUS_IO_FAILED, with
// the position unchanged, when the file cannot be positioned there. A pipe
// moves back only within the buffer, and forward by reading: one that ends
// before the target is left at its end.
Status input_move(InputFile& file, std::int64_t distance);
// The file's size in bytes when it is a regular file; -1 for a pipe, a
// device or a closed file.
std::int64_t input_size(const InputFile& file);
// Reads at positions, for several threads at once: up to size bytes at
// `position` into data, the position and buffer of the file untouched. The
// count that arrived (less only at the end of the file), or -1 with errno
// telling why. Only a file that can seek (input_can_read_at) offers them.
bool input_can_read_at(const InputFile& file);
std::int64_t input_read_at(const InputFile& file, std::uint8_t* data, std::size_t size,
                           std::uint64_t position);
// After reads at positions: puts the descriptor back where the file's own
// reads go on (on Windows such reads move it). STATUS_IO_FAILED when it
// cannot be.
Status input_resume(InputFile& file);
// Closes the descriptor; the buffer is kept aside (see input_open).
void input_close(InputFile& file);

}  // namespace tavrel
#pragma pop_macro("Status")
