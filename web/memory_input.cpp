// The file_io.h side of the page: the one file that can be opened is the
// input in memory (memory_files.h), read, positioned and read at positions
// like a file. Nothing is created through here: the output is the file
// sink's (memory_sink.cpp).
#include <cerrno>
#include <cstring>

#include <tavrel/base/file_io.h>

#include "memory_files.h"

namespace tavrel {

namespace {

// Serves reads from one shared MemoryInput, whose open flag and position are the whole state of an
// open file. file_open_read sets the flag and hands out a fixed descriptor; reads, seeks, size
// queries and close then pass through input_of, which refuses a wrong or closed descriptor with
// EBADF. Both kinds of read end in copy_from, which cuts the request to the bytes left.
web::MemoryInput* input_of(int fd) {
    web::MemoryInput& input = web::memory_input();
    if (fd != web::MEMORY_INPUT_DESCRIPTOR || !input.open) {
        errno = EBADF;
        return nullptr;
    }
    return &input;
}

std::size_t copy_from(const web::MemoryInput& input, void* data, std::size_t size,
                      std::size_t position) {
    // Must come before the subtraction below, which would wrap around for a position past the end.
    if (position >= input.size) return 0;
    // With 10 bytes of input, position 8 and a request for 5, 2 are left, so 2 are copied.
    std::size_t count = input.size - position < size ? input.size - position : size;
    if (count > 0) web::memory_input_copy(position, data, count);
    return count;
}

}  // namespace

int file_open_read(const char* name) {
    web::MemoryInput& input = web::memory_input();
    // The null test guards strcmp. A second open before file_close also fails with ENOENT, since
    // there is a single position to share.
    if (input.name == nullptr || input.open || std::strcmp(name, input.name) != 0) {
        errno = ENOENT;
        return -1;
    }
    input.open = true;
    input.position = 0;
    return web::MEMORY_INPUT_DESCRIPTOR;
}

int file_create(const char*) {
    errno = EROFS;
    return -1;
}

std::int64_t file_read(int fd, void* data, std::size_t size) {
    web::MemoryInput* input = input_of(fd);
    if (input == nullptr) return -1;
    std::size_t count = copy_from(*input, data, size, input->position);
    // Advances by the bytes copied, not those asked for, so a short read stops exactly at the end.
    input->position += count;
    return static_cast<std::int64_t>(count);
}

std::int64_t file_write(int, const FileBlock*, int) {
    errno = EBADF;
    return -1;
}

// Leaves input->position alone, so it can be mixed with sequential file_read calls.
std::int64_t file_read_at(int fd, void* data, std::size_t size, std::int64_t position) {
    web::MemoryInput* input = input_of(fd);
    if (input == nullptr) return -1;
    if (position < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<std::int64_t>(
        copy_from(*input, data, size, static_cast<std::size_t>(position)));
}

bool file_seek(int fd, std::int64_t position) {
    web::MemoryInput* input = input_of(fd);
    if (input == nullptr) return false;
    if (position < 0) {
        errno = EINVAL;
        return false;
    }
    // Not checked against the size: with 10 bytes, a seek to 12 succeeds and the next file_read
    // returns 0.
    input->position = static_cast<std::size_t>(position);
    return true;
}

bool file_can_seek(int fd) {
    return input_of(fd) != nullptr;
}

std::int64_t file_size(int fd) {
    web::MemoryInput* input = input_of(fd);
    return input == nullptr ? -1 : static_cast<std::int64_t>(input->size);
}

bool file_reserve(int, std::int64_t, std::int64_t) {
    errno = EOPNOTSUPP;
    return false;
}

bool file_close(int fd) {
    web::MemoryInput* input = input_of(fd);
    if (input == nullptr) return false;
    // Name and size stay, so the same input can be opened again, from position 0.
    input->open = false;
    return true;
}

bool file_is_terminal(int) {
    return false;
}

}  // namespace tavrel
