#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tavrel/base/file_io.h>
#include <tavrel/base/memory.h>
#include <tavrel/image/input_file.h>

namespace tavrel {

namespace {

// Reads and drops bytes up to target, which lies past the buffer's end; what
// the last read brings beyond it stays buffered. A file that ends first is
// left at its end.
Status skip_forward(InputFile& file, std::uint64_t target) {
    while (file.descriptor_position < target) {
        std::int64_t got = file_read(file.descriptor, file.buffer, INPUT_BUFFER_SIZE);
        if (got <= 0) {
            if (got < 0) file.error = errno;
            file.next = file.end;
            return STATUS_IO_FAILED;
        }
        file.descriptor_position += static_cast<std::uint64_t>(got);
        file.end = static_cast<std::size_t>(got);
        file.next = file.end;
    }
    file.next = file.end - static_cast<std::size_t>(file.descriptor_position - target);
    return STATUS_OK;
}

// Fills the buffer with the bytes before `end` (a buffer's worth, or from
// the file's start) and stands at target, which lies among them. False,
// nothing changed, when the file cannot be positioned (a pipe); a file that
// shrank under the reader fails the move, standing where its bytes end.
bool fill_behind(InputFile& file, std::uint64_t target, std::uint64_t end, Status* status) {
    std::uint64_t start = end > INPUT_BUFFER_SIZE ? end - INPUT_BUFFER_SIZE : 0;
    if (!file_seek(file.descriptor, static_cast<std::int64_t>(start))) return false;
    std::size_t wanted = static_cast<std::size_t>(end - start);
    std::size_t got = 0;
    std::int64_t part = 1;
    while (got < wanted &&
           (part = file_read(file.descriptor, file.buffer + got, wanted - got)) > 0) {
        got += static_cast<std::size_t>(part);
    }
    file.descriptor_position = start + got;
    file.end = got;
    if (start + got < target) {
        file.error = part < 0 ? errno : 0;
        file.next = file.end;
        *status = STATUS_IO_FAILED;
    } else {
        file.next = static_cast<std::size_t>(target - start);
        *status = STATUS_OK;
    }
    return true;
}

}  // namespace

InputFile::~InputFile() {
    input_close(*this);
    memory_release_aligned(spare);
}

Status input_open(InputFile& file, const char* name) {
    input_close(file);
    int descriptor = file_open_read(name);
    if (descriptor < 0) {
        file.error = errno;
        return STATUS_IO_FAILED;
    }
    file.error = 0;
    file.descriptor = descriptor;
    file.descriptor_position = 0;
    file.buffer = file.spare != nullptr ? file.spare
                                        : static_cast<std::uint8_t*>(memory_allocate_aligned(
                                              INPUT_BUFFER_ALIGNMENT, INPUT_BUFFER_SIZE));
    file.spare = nullptr;
    file.next = 0;
    file.end = 0;
    return STATUS_OK;
}

std::int64_t input_read(InputFile& file, std::uint8_t* data, std::size_t size) {
    if (file.descriptor < 0) return -1;
    std::size_t total = 0;
    while (total < size) {
        std::size_t held = file.end - file.next;
        if (held > 0) {
            std::size_t part = std::min(held, size - total);
            std::memcpy(data + total, file.buffer + file.next, part);
            file.next += part;
            total += part;
            continue;
        }
        std::size_t wanted = size - total;
        bool direct = file.buffer == nullptr || wanted >= INPUT_BUFFER_SIZE;
        std::int64_t got = direct ? file_read(file.descriptor, data + total, wanted)
                                  : file_read(file.descriptor, file.buffer, INPUT_BUFFER_SIZE);
        if (got < 0) {
            file.error = errno;
            return -1;
        }
        if (got == 0) break;
        file.descriptor_position += static_cast<std::uint64_t>(got);
        if (direct) {
            // The buffer no longer holds the bytes just before the position.
            file.next = 0;
            file.end = 0;
            total += static_cast<std::size_t>(got);
        } else {
            file.next = 0;
            file.end = static_cast<std::size_t>(got);
        }
    }
    return static_cast<std::int64_t>(total);
}

const std::uint8_t* input_take(InputFile& file, std::size_t size) {
    if (file.descriptor < 0 || file.end - file.next < size) return nullptr;
    const std::uint8_t* bytes = file.buffer + file.next;
    file.next += size;
    return bytes;
}

const std::uint8_t* input_held(const InputFile& file, std::size_t* size) {
    *size = file.descriptor < 0 || file.buffer == nullptr ? 0 : file.end - file.next;
    return *size == 0 ? nullptr : file.buffer + file.next;
}

std::uint64_t input_position(const InputFile& file) {
    return file.descriptor_position - (file.end - file.next);
}

Status input_move(InputFile& file, std::int64_t distance) {
    if (file.descriptor < 0) return STATUS_IO_FAILED;
    std::uint64_t position = input_position(file);
    if (distance < 0 && static_cast<std::uint64_t>(-(distance + 1)) >= position) {
        return STATUS_IO_FAILED;  // before the first byte
    }
    std::uint64_t target = position + static_cast<std::uint64_t>(distance);
    // Within what the buffer holds: no system call.
    std::uint64_t buffer_start = file.descriptor_position - file.end;
    if (target >= buffer_start && target <= file.descriptor_position) {
        file.next = static_cast<std::size_t>(target - buffer_start);
        return STATUS_OK;
    }
    if (target > static_cast<std::uint64_t>(INT64_MAX)) return STATUS_IO_FAILED;
    // A step back past the buffer's start, by less than a buffer: the buffer
    // is filled with the bytes that end where the reads stood, so that rows
    // read from the last back cost one read a buffer, not one a row.
    Status behind = STATUS_OK;
    if (target < buffer_start && position - target <= INPUT_BUFFER_SIZE && file.buffer != nullptr &&
        fill_behind(file, target, position, &behind)) {
        return behind;
    }
    if (file_seek(file.descriptor, static_cast<std::int64_t>(target))) {
        file.descriptor_position = target;
        file.next = 0;
        file.end = 0;
        return STATUS_OK;
    }
    // A pipe cannot seek, but it can be read forward.
    if (errno != ESPIPE || target < file.descriptor_position || file.buffer == nullptr) {
        file.error = errno;
        return STATUS_IO_FAILED;
    }
    return skip_forward(file, target);
}

std::int64_t input_size(const InputFile& file) {
    return file.descriptor >= 0 ? file_size(file.descriptor) : -1;
}

bool input_can_read_at(const InputFile& file) {
    return file.descriptor >= 0 && file_can_seek(file.descriptor);
}

std::int64_t input_read_at(const InputFile& file, std::uint8_t* data, std::size_t size,
                           std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return file_read_at(file.descriptor, data, size, static_cast<std::int64_t>(position));
}

Status input_resume(InputFile& file) {
    if (file.descriptor < 0) return STATUS_IO_FAILED;
    if (!file_seek(file.descriptor, static_cast<std::int64_t>(file.descriptor_position))) {
        file.error = errno;
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

void input_close(InputFile& file) {
    if (file.descriptor >= 0) (void)file_close(file.descriptor);
    file.descriptor = -1;
    if (file.buffer != nullptr) {
        memory_release_aligned(file.spare);
        file.spare = file.buffer;
        file.buffer = nullptr;
    }
    file.descriptor_position = 0;
    file.next = 0;
    file.end = 0;
}

}  // namespace tavrel
