// The file sink of the page: the EPS file the conversion creates is the
// output in memory (memory_files.h), under the one name the entry point gave
// it. Writes land at the sink's position, a seek moves it (the box is patched
// in at the end), and a reservation grows the memory ahead of the rows.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <tavrel/text/file_sink.h>

#include "memory_files.h"

namespace tavrel {

namespace {

std::int64_t memory_write(void*, const TextPart* parts, int count) {
    web::MemoryOutput& output = web::memory_output();
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].size > SIZE_MAX - output.position - total) {
            errno = ENOMEM;
            return -1;
        }
        total += parts[i].size;
    }
    if (!web::memory_output_reserve(output.position + total)) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].size == 0) continue;
        web::memory_output_write(output.position, parts[i].data, parts[i].size);
        output.position += parts[i].size;
    }
    if (output.position > output.size) output.size = output.position;
    return static_cast<std::int64_t>(total);
}

int memory_seek(void*, std::int64_t position) {
    web::MemoryOutput& output = web::memory_output();
    if (position < 0 || static_cast<std::uint64_t>(position) > output.size) {
        errno = EINVAL;
        return -1;
    }
    output.position = static_cast<std::size_t>(position);
    return 0;
}

int memory_close(void*) {
    web::memory_output().open = false;
    return 0;
}

int memory_reserve(void*, std::int64_t from, std::int64_t length) {
    if (from < 0 || length < 0 ||
        static_cast<std::uint64_t>(from) + static_cast<std::uint64_t>(length) > SIZE_MAX) {
        return -1;
    }
    return web::memory_output_reserve(static_cast<std::size_t>(from + length)) ? 0 : -1;
}

}  // namespace

Status text_create_file_sink(const char* name, TextSink* sink, FileIdentity* identity,
                             bool* flush_each_write) {
    web::MemoryOutput& output = web::memory_output();
    *flush_each_write = false;
    if (output.name == nullptr || output.open || std::strcmp(name, output.name) != 0) {
        errno = EACCES;
        return STATUS_OPEN_FAILED;
    }
    // Created or emptied, as a file would be; the room reserved stays.
    output.open = true;
    output.size = 0;
    output.position = 0;
    *identity = FileIdentity{};  // no file: nothing for the conversion to remove
    sink->context = &output;
    sink->write = memory_write;
    sink->seek = memory_seek;
    sink->close = memory_close;
    sink->reserve = memory_reserve;
    return STATUS_OK;
}

}  // namespace tavrel
