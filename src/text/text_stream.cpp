#include "text_stream.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "file_sink_hook.h"
#include "ring_sink.h"

namespace {

TextFileStage file_stage = nullptr;

Status attach(TextStream& stream, const TextSink& sink, bool flush_each_write) {
    char* buffer = static_cast<char*>(std::malloc(TEXT_BUFFER_SIZE));
    if (buffer == nullptr) {
        if (sink.close != nullptr) (void)sink.close(sink.context);
        return STATUS_OPEN_FAILED;
    }
    stream.buffer = buffer;
    stream.capacity = TEXT_BUFFER_SIZE;
    stream.open = true;
    stream.failed = false;
    stream.flush_each_write = flush_each_write;
    stream.sink = sink;
    stream.used = 0;
    stream.buffer_position = 0;
    stream.reserved_end = 0;
    stream.expected_end = 0;
    return STATUS_OK;
}

// Keeps the expected bytes' disk space at least half a step ahead of the
// stream's position, a step at a time (see text_expect).
void reserve_ahead(TextStream& stream) {
    if (stream.reserved_end >= stream.expected_end) return;
    std::int64_t position = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    if (stream.reserved_end - position >= TEXT_RESERVE_STEP / 2) return;
    std::int64_t from = stream.reserved_end > position ? stream.reserved_end : position;
    std::int64_t length = stream.expected_end - from;
    if (length <= 0) {  // more was written than expected
        stream.expected_end = 0;
        return;
    }
    if (length > TEXT_RESERVE_STEP) length = TEXT_RESERVE_STEP;
    // After a refusal (no room, no support) the writes are left to report.
    if (stream.sink.reserve == nullptr ||
        stream.sink.reserve(stream.sink.context, from, length) != 0) {
        stream.expected_end = 0;
        return;
    }
    stream.reserved_end = from + length;
}

Status flush_buffer(TextStream& stream) {
    if (stream.failed || !stream.open) return STATUS_IO_FAILED;
    if (stream.used == 0) return STATUS_OK;
    if (stream.sink.hand_over != nullptr) {
        char* next = stream.sink.hand_over(stream.sink.context, stream.buffer, stream.used);
        if (next == nullptr) {
            stream.failed = true;
            return STATUS_IO_FAILED;
        }
        stream.buffer = next;
    } else {
        TextPart part{stream.buffer, stream.used};
        if (text_sink_write_all(stream.sink, &part, 1) != 0) {
            stream.failed = true;
            return STATUS_IO_FAILED;
        }
    }
    stream.buffer_position += static_cast<std::int64_t>(stream.used);
    stream.used = 0;
    reserve_ahead(stream);
    return STATUS_OK;
}

// Appends raw bytes (no translation).
Status put_raw(TextStream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        if (stream.used == stream.capacity) {
            Status status = flush_buffer(stream);
            if (status != STATUS_OK) return status;
        }
        std::size_t room = stream.capacity - stream.used;
        std::size_t part = size < room ? size : room;
        std::memcpy(stream.buffer + stream.used, data, part);
        stream.used += part;
        data += part;
        size -= part;
    }
    return STATUS_OK;
}

// Appends text, each line feed as CR LF.
Status put_text(TextStream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        const void* found = std::memchr(data, '\n', size);
        std::size_t part =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
        Status status = put_raw(stream, data, part);
        if (status != STATUS_OK) return status;
        if (!found) break;
        status = put_raw(stream, "\r\n", 2);
        if (status != STATUS_OK) return status;
        data += part + 1;
        size -= part + 1;
    }
    return STATUS_OK;
}

bool put_formatted(void* context, const char* text, std::size_t size) {
    return put_text(*static_cast<TextStream*>(context), text, size) == STATUS_OK;
}

bool writable(const TextStream& stream) {
    return stream.open && !stream.failed;
}

Status end_write(TextStream& stream) {
    if (stream.failed) return STATUS_IO_FAILED;
    if (stream.flush_each_write) return flush_buffer(stream);
    return STATUS_OK;
}

// Puts the background writer under the stream; it stays synchronous when
// that cannot be had. The buffered bytes go first, so that the ring starts
// with an empty buffer.
void start_background(TextStream& stream) {
    if (flush_buffer(stream) != STATUS_OK) return;
    TextSink ring;
    if (ring_sink_start(stream.sink, stream.buffer, &ring)) stream.sink = ring;
}

// A large body written on the caller's thread goes out in larger writes:
// fewer system calls for the same bytes. Stays as it is without the memory.
void widen_buffer(TextStream& stream) {
    char* wider = static_cast<char*>(std::realloc(stream.buffer, TEXT_WIDE_BUFFER_SIZE));
    if (wider == nullptr) return;
    stream.buffer = wider;
    stream.capacity = TEXT_WIDE_BUFFER_SIZE;
}

}  // namespace

void text_stage_file_sinks(TextFileStage stage) {
    file_stage = stage;
}

TextStream::~TextStream() {
    if (open) (void)text_close(*this);
}

Status text_open_file(TextStream& stream, const char* name) {
    if (stream.open) return STATUS_OPEN_FAILED;
    TextSink sink;
    if (fd_sink_create(name, &sink, &stream.file) != STATUS_OK) return STATUS_OPEN_FAILED;
    bool flush_each_write = false;
    if (file_stage != nullptr) sink = file_stage(sink, &flush_each_write);
    return attach(stream, sink, flush_each_write);
}

Status text_open_fd(TextStream& stream, int fd, bool flush_each_write) {
    if (stream.open) return STATUS_OPEN_FAILED;
    stream.file = TextFileIdentity{};  // not a file the stream created
    TextSink sink;
    if (fd_sink_borrow(fd, &sink) != STATUS_OK) return STATUS_OPEN_FAILED;
    return attach(stream, sink, flush_each_write);
}

Status text_open_sink(TextStream& stream, const TextSink& sink) {
    if (stream.open) return STATUS_OPEN_FAILED;
    stream.file = TextFileIdentity{};
    return attach(stream, sink, false);
}

int text_printf(TextStream& stream, const char* format, ...) {
    if (!writable(stream)) return -1;
    va_list arguments;
    va_start(arguments, format);
    int characters = format_text(FormatOutput{&stream, put_formatted}, format, arguments);
    va_end(arguments);
    if (characters < 0) stream.failed = true;
    if (end_write(stream) != STATUS_OK) return -1;
    return characters;
}

Status text_write_block(TextStream& stream, const char* data, std::size_t size) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    if (put_text(stream, data, size) != STATUS_OK) stream.failed = true;
    return end_write(stream);
}

char* text_reserve(TextStream& stream, std::size_t size) {
    if (size > TEXT_BUFFER_SIZE || !writable(stream)) return nullptr;
    if (stream.capacity - stream.used < size && flush_buffer(stream) != STATUS_OK) return nullptr;
    return stream.buffer + stream.used;
}

Status text_commit(TextStream& stream, std::size_t size) {
    if (!writable(stream) || size > stream.capacity - stream.used) {
        stream.failed = stream.open;
        return STATUS_IO_FAILED;
    }
    stream.used += size;
    return end_write(stream);
}

void text_expect(TextStream& stream, std::int64_t size) {
    std::int64_t position = 0;
    if (size <= 0 || text_tell(stream, &position) != STATUS_OK) return;
    if (stream.sink.hand_over == nullptr && ring_sink_worthwhile(size)) start_background(stream);
    if (stream.sink.hand_over == nullptr && stream.capacity < TEXT_WIDE_BUFFER_SIZE &&
        size >= static_cast<std::int64_t>(TEXT_WIDE_BUFFER_SIZE)) {
        widen_buffer(stream);
    }
    if (stream.sink.reserve == nullptr) return;
    stream.reserved_end = position;
    stream.expected_end = size > INT64_MAX - position ? INT64_MAX : position + size;
    reserve_ahead(stream);
}

Status text_tell(TextStream& stream, std::int64_t* position) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    *position = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    return STATUS_OK;
}

Status text_seek(TextStream& stream, std::int64_t position) {
    Status status = flush_buffer(stream);
    if (status != STATUS_OK) return status;
    if (stream.sink.seek == nullptr || stream.sink.seek(stream.sink.context, position) != 0) {
        stream.failed = true;
        return STATUS_IO_FAILED;
    }
    stream.buffer_position = position;
    return STATUS_OK;
}

Status text_flush(TextStream& stream) {
    return flush_buffer(stream);
}

Status text_close(TextStream& stream) {
    if (!stream.open) return STATUS_OK;
    Status status = stream.failed ? STATUS_IO_FAILED : flush_buffer(stream);
    bool sink_owns_buffer = stream.sink.hand_over != nullptr;
    if (stream.sink.close != nullptr && stream.sink.close(stream.sink.context) != 0) {
        status = STATUS_IO_FAILED;
    }
    if (!sink_owns_buffer) std::free(stream.buffer);
    stream.buffer = nullptr;
    stream.sink = TextSink{};
    stream.open = false;
    stream.used = 0;
    stream.reserved_end = 0;
    stream.expected_end = 0;
    return status;
}

TextStream& text_console() {
    static TextStream console;
    if (!console.open) (void)text_open_fd(console, STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
    return console;
}
