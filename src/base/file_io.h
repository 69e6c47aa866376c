// Files by descriptor: the one place that asks the system to open, read,
// write, position, reserve and close them. A POSIX side (file_io_posix.cpp)
// and a Windows side (file_io_windows.cpp). Names are UTF-8 and reach the
// file system as given; files are always binary (no line-end translation).
// Failures return -1 (or false) with errno telling why.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// Opens name for reading.
int file_open_read(const char* name);
// Creates or empties name for writing. On Windows the file may be removed
// while it is open (an interrupt's clean-up does that).
int file_create(const char* name);
// Reads up to size bytes: the count, 0 at the end, -1 on an error
// (a signal's interruption retried).
std::int64_t file_read(int fd, void* data, std::size_t size);

// One piece of a gathered write.
struct FileBlock {
    const void* data = nullptr;
    std::size_t size = 0;
};
// Writes from the blocks, in order, as writev does: the count written,
// which may be fewer than all, or -1.
std::int64_t file_write(int fd, const FileBlock* blocks, int count);
// Reads up to size bytes at an absolute position: the count (fewer only at
// the end of the file, 0 past it) or -1; a signal's interruption is retried.
// Several threads may read one descriptor so at once. A descriptor that
// cannot seek (a pipe) fails with ESPIPE. The descriptor's own
// position stays on POSIX systems; on Windows it is left anywhere, so a
// caller that mixes these with sequential reads seeks after them.
std::int64_t file_read_at(int fd, void* data, std::size_t size, std::int64_t position);
// Moves to an absolute position; false (errno ESPIPE for a pipe) when it cannot.
bool file_seek(int fd, std::int64_t position);
// True for a file that can go back to an earlier position: a regular file
// or a disk, not a pipe, a FIFO or a character device.
bool file_can_seek(int fd);
// The size in bytes of the regular file fd is open on; -1 for anything else
// (a pipe, a device) or when the system cannot say.
std::int64_t file_size(int fd);
// Reserves disk space for length bytes from `from`, the size unchanged;
// false where the system does not offer it.
bool file_reserve(int fd, std::int64_t from, std::int64_t length);
bool file_close(int fd);
bool file_is_terminal(int fd);
// The width in columns of the terminal fd is, or 0 when it is none or the
// system does not say.
int file_terminal_columns(int fd);

// The standard descriptors.
constexpr int FILE_STANDARD_OUTPUT = 1;

}  // namespace tavrel
