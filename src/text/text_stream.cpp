#include "text_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "number_format.h"

struct BackgroundWriter;
namespace {
char* background_hand_over(BackgroundWriter& writer, std::size_t size);
bool background_drain(BackgroundWriter& writer);
}  // namespace

namespace {

int fd_write(void* context, const char* data, std::size_t size) {
    int fd = *static_cast<int*>(context);
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Writes every part, however the system splits the work.
int fd_write_parts(int fd, struct iovec* parts, int count) {
    while (count > 0) {
        ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        std::size_t done = static_cast<std::size_t>(written);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

int fd_seek(void* context, std::int64_t position) {
    int fd = *static_cast<int*>(context);
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position) ? 0
                                                                                               : -1;
}

int fd_close(void* context) {
    return ::close(*static_cast<int*>(context)) == 0 ? 0 : -1;
}

TextFaultPlan file_faults;

Status attach(TextStream& stream, const TextSink& sink, bool flush_each_write) {
    stream.buffer = static_cast<char*>(std::malloc(TEXT_BUFFER_SIZE));
    if (stream.buffer == nullptr) return STATUS_OPEN_FAILED;
    stream.open = true;
    stream.failed = false;
    stream.fail_at_write = 0;
    stream.fail_at_sink_write = 0;
    stream.fail_close = false;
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
#ifdef __linux__
    // KEEP_SIZE: the space lies past the end until the writes reach it. After
    // a refusal (no room, no support) the writes are left to report.
    if (::fallocate(stream.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(length)) != 0) {
        stream.expected_end = 0;
        return;
    }
#endif
    stream.reserved_end = from + length;
}

Status flush_buffer(TextStream& stream) {
    if (stream.failed || !stream.open) return STATUS_WRITE_FAILED;
    if (stream.used == 0) return STATUS_OK;
    bool injected = stream.fail_at_sink_write > 0 && --stream.fail_at_sink_write == 0;
    if (stream.background != nullptr && !injected) {
        char* next = background_hand_over(*stream.background, stream.used);
        if (next == nullptr) {
            stream.failed = true;
            return STATUS_WRITE_FAILED;
        }
        stream.buffer = next;
    } else if (injected ||
               stream.sink.write(stream.sink.context, stream.buffer, stream.used) != 0) {
        stream.failed = true;
        return STATUS_WRITE_FAILED;
    }
    stream.buffer_position += static_cast<std::int64_t>(stream.used);
    stream.used = 0;
    reserve_ahead(stream);
    return STATUS_OK;
}

// Appends raw bytes (no translation).
Status put_raw(TextStream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        if (stream.used == TEXT_BUFFER_SIZE) {
            Status status = flush_buffer(stream);
            if (status != STATUS_OK) return status;
        }
        std::size_t room = TEXT_BUFFER_SIZE - stream.used;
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

// Every write call starts here: refuses a failed stream and runs the fault seam.
bool begin_write(TextStream& stream) {
    if (!stream.open || stream.failed) return false;
    if (stream.fail_at_write > 0 && --stream.fail_at_write == 0) {
        stream.failed = true;
        return false;
    }
    return true;
}

Status end_write(TextStream& stream) {
    if (stream.failed) return STATUS_WRITE_FAILED;
    if (stream.flush_each_write) return flush_buffer(stream);
    return STATUS_OK;
}

// Writes at most 11 characters.
std::size_t format_int(int value, char* out) {
    char digits[12];
    std::size_t count = 0;
    long long magnitude = value;
    bool negative = magnitude < 0;
    if (negative) magnitude = -magnitude;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (negative) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

}  // namespace

// Full buffers travel to the sink on a thread of their own, in order, through
// a ring of RING_BUFFERS: the caller fills one while the others wait or are
// written. The caller's stream.buffer is always the ring's fill slot.
constexpr int RING_BUFFERS = 8;

struct BackgroundWriter {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    TextSink sink{};
    char* buffers[RING_BUFFERS] = {};
    std::size_t sizes[RING_BUFFERS] = {};
    int fill = 0;       // the slot the caller fills
    int oldest = 0;     // the next slot to write
    int in_flight = 0;  // slots handed over and not yet written
    bool stop = false;
    bool failed = false;
#ifdef __linux__
    // The caller's processor set before the split (see split_processors).
    cpu_set_t caller_processors{};
    bool caller_split = false;
#endif
};

namespace {

void* background_main(void* argument) {
    BackgroundWriter& writer = *static_cast<BackgroundWriter*>(argument);
    pthread_mutex_lock(&writer.lock);
    for (;;) {
        while (writer.in_flight == 0 && !writer.stop) {
            pthread_cond_wait(&writer.changed, &writer.lock);
        }
        if (writer.in_flight == 0) break;
        // Every waiting buffer goes out in one call: fewer, larger writes.
        int count = writer.in_flight;
        struct iovec parts[RING_BUFFERS];
        for (int i = 0; i < count; ++i) {
            int slot = (writer.oldest + i) % RING_BUFFERS;
            parts[i].iov_base = writer.buffers[slot];
            parts[i].iov_len = writer.sizes[slot];
        }
        bool skip = writer.failed;  // after a failure nothing more reaches the file
        pthread_mutex_unlock(&writer.lock);
        int result =
            skip ? 0 : fd_write_parts(*static_cast<int*>(writer.sink.context), parts, count);
        pthread_mutex_lock(&writer.lock);
        if (result != 0) writer.failed = true;
        writer.oldest = (writer.oldest + count) % RING_BUFFERS;
        writer.in_flight -= count;
        pthread_cond_broadcast(&writer.changed);
    }
    pthread_mutex_unlock(&writer.lock);
    return nullptr;
}

// Waits until every handed-over buffer is written; false when a write failed.
bool background_drain(BackgroundWriter& writer) {
    pthread_mutex_lock(&writer.lock);
    while (writer.in_flight > 0) pthread_cond_wait(&writer.changed, &writer.lock);
    bool ok = !writer.failed;
    pthread_mutex_unlock(&writer.lock);
    return ok;
}

// Hands the fill slot's `size` bytes over and returns the next free slot, or
// null when an earlier write failed. Waits only while every other slot is busy.
char* background_hand_over(BackgroundWriter& writer, std::size_t size) {
    pthread_mutex_lock(&writer.lock);
    while (writer.in_flight == RING_BUFFERS - 1) pthread_cond_wait(&writer.changed, &writer.lock);
    char* next = nullptr;
    if (!writer.failed) {
        writer.sizes[writer.fill] = size;
        writer.in_flight += 1;
        writer.fill = (writer.fill + 1) % RING_BUFFERS;
        next = writer.buffers[writer.fill];
        pthread_cond_broadcast(&writer.changed);
    }
    pthread_mutex_unlock(&writer.lock);
    return next;
}

void background_free(BackgroundWriter* writer, char* keep) {
    for (char* buffer : writer->buffers) {
        if (buffer != keep) std::free(buffer);
    }
    delete writer;
}

#ifdef __linux__
// The caller and the writer thread each get half of the processors the caller
// may use, alternately by number, the caller's current one in its own half.
// Left alone, the scheduler often wakes the writer onto the caller's processor
// (a producer waking its consumer), where the two take turns and a conversion
// takes twice as long. Returns false, changing nothing, with one processor or
// when the set cannot be had; `writer_half` is then unset.
bool split_processors(BackgroundWriter& writer, cpu_set_t* writer_half) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return false;
    if (CPU_COUNT(&allowed) < 2) return false;
    int current = sched_getcpu();
    cpu_set_t caller_half;
    CPU_ZERO(&caller_half);
    CPU_ZERO(writer_half);
    int index = 0;
    int current_parity = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (cpu == current) current_parity = index % 2;
        ++index;
    }
    index = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, index % 2 == current_parity ? &caller_half : writer_half);
        ++index;
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof caller_half, &caller_half) != 0) return false;
    writer.caller_processors = allowed;
    writer.caller_split = true;
    return true;
}

// Gives the caller back the processors it had before split_processors.
void join_processors(BackgroundWriter& writer) {
    if (!writer.caller_split) return;
    (void)pthread_setaffinity_np(pthread_self(), sizeof writer.caller_processors,
                                 &writer.caller_processors);
    writer.caller_split = false;
}
#else
void join_processors(BackgroundWriter&) {}
#endif

// Moves the stream onto a ring; it stays synchronous when that cannot be had.
void background_start(TextStream& stream) {
    BackgroundWriter* writer = new (std::nothrow) BackgroundWriter;
    if (writer == nullptr) return;
    writer->buffers[0] = stream.buffer;
    for (int i = 1; i < RING_BUFFERS; ++i) {
        writer->buffers[i] = static_cast<char*>(std::malloc(TEXT_BUFFER_SIZE));
        if (writer->buffers[i] == nullptr) {
            background_free(writer, stream.buffer);
            return;
        }
    }
    writer->sink = stream.sink;
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0;
#ifdef __linux__
    cpu_set_t writer_half;
    if (have_attributes && split_processors(*writer, &writer_half)) {
        (void)pthread_attr_setaffinity_np(&attributes, sizeof writer_half, &writer_half);
    }
#endif
    int created = pthread_create(&writer->thread, have_attributes ? &attributes : nullptr,
                                 background_main, writer);
    if (have_attributes) pthread_attr_destroy(&attributes);
    if (created != 0) {
        join_processors(*writer);
        background_free(writer, stream.buffer);
        return;
    }
    stream.background = writer;
}

// Stops the thread after its last buffer; false when a write failed. The
// stream keeps its fill buffer; the ring's others are released.
bool background_stop(TextStream& stream) {
    BackgroundWriter* writer = stream.background;
    if (writer == nullptr) return true;
    bool ok = background_drain(*writer);
    pthread_mutex_lock(&writer->lock);
    writer->stop = true;
    pthread_cond_broadcast(&writer->changed);
    pthread_mutex_unlock(&writer->lock);
    pthread_join(writer->thread, nullptr);
    join_processors(*writer);
    background_free(writer, stream.buffer);
    stream.background = nullptr;
    return ok;
}

}  // namespace

Status text_open_file(TextStream& stream, const char* name) {
    stream.open = false;
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return STATUS_OPEN_FAILED;
    stream.fd = fd;
    TextSink sink{&stream.fd, fd_write, fd_seek, fd_close};
    if (attach(stream, sink, false) != STATUS_OK) {
        ::close(fd);
        stream.fd = -1;
        return STATUS_OPEN_FAILED;
    }
    stream.fail_at_write = file_faults.fail_at_write;
    stream.fail_at_sink_write = file_faults.fail_at_sink_write;
    stream.fail_close = file_faults.fail_close;
    background_start(stream);
    return STATUS_OK;
}

void text_set_file_faults(const TextFaultPlan& plan) {
    file_faults = plan;
}

Status text_open_fd(TextStream& stream, int fd, bool flush_each_write) {
    stream.fd = fd;
    TextSink sink{&stream.fd, fd_write, fd_seek, nullptr};
    return attach(stream, sink, flush_each_write);
}

Status text_open_sink(TextStream& stream, const TextSink& sink) {
    return attach(stream, sink, false);
}

int text_printf(TextStream& stream, const char* format, ...) {
    if (!begin_write(stream)) return -1;
    va_list arguments;
    va_start(arguments, format);
    int characters = 0;
    Status status = STATUS_OK;
    const char* cursor = format;
    while (*cursor != '\0' && status == STATUS_OK) {
        const char* percent = std::strchr(cursor, '%');
        std::size_t literal =
            percent ? static_cast<std::size_t>(percent - cursor) : std::strlen(cursor);
        if (literal > 0) {
            status = put_text(stream, cursor, literal);
            characters += static_cast<int>(literal);
            cursor += literal;
            continue;
        }
        // A conversion: %%, %d, %s, %g, %.Ng, %.Nf.
        ++cursor;
        int precision = -1;
        if (*cursor == '.') {
            precision = cursor[1] - '0';
            cursor += 2;
        }
        char number[NUMBER_TEXT_SIZE];
        const char* text = number;
        std::size_t length = 0;
        switch (*cursor) {
            case '%':
                number[0] = '%';
                length = 1;
                break;
            case 'd':
                length = format_int(va_arg(arguments, int), number);
                break;
            case 's':
                text = va_arg(arguments, const char*);
                length = std::strlen(text);
                break;
            case 'g':
                length = format_general(va_arg(arguments, double), precision < 0 ? 6 : precision,
                                        number);
                break;
            case 'f':
                // Only %.2f is used by the system; other precisions are not offered.
                length = format_fixed2(va_arg(arguments, double), number);
                break;
            default:
                status = STATUS_WRITE_FAILED;  // a format this stream does not offer
                continue;
        }
        ++cursor;
        status = put_text(stream, text, length);
        characters += static_cast<int>(length);
    }
    va_end(arguments);
    if (status != STATUS_OK) stream.failed = true;
    if (end_write(stream) != STATUS_OK) return -1;
    return characters;
}

Status text_write_block(TextStream& stream, const char* data, std::size_t size) {
    if (!begin_write(stream)) return STATUS_WRITE_FAILED;
    if (put_text(stream, data, size) != STATUS_OK) stream.failed = true;
    return end_write(stream);
}

char* text_reserve(TextStream& stream, std::size_t size) {
    if (size > TEXT_BUFFER_SIZE || !begin_write(stream)) return nullptr;
    if (TEXT_BUFFER_SIZE - stream.used < size && flush_buffer(stream) != STATUS_OK) return nullptr;
    return stream.buffer + stream.used;
}

Status text_commit(TextStream& stream, std::size_t size) {
    stream.used += size;
    return end_write(stream);
}

void text_expect(TextStream& stream, std::int64_t size) {
    std::int64_t position = 0;
    if (size <= 0 || stream.sink.write != fd_write || text_tell(stream, &position) != STATUS_OK) {
        return;
    }
    stream.reserved_end = position;
    stream.expected_end = size > INT64_MAX - position ? INT64_MAX : position + size;
    reserve_ahead(stream);
}

Status text_tell(TextStream& stream, std::int64_t* position) {
    if (!stream.open || stream.failed) return STATUS_IO_FAILED;
    *position = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    return STATUS_OK;
}

Status text_seek(TextStream& stream, std::int64_t position) {
    Status status = text_flush(stream);
    if (status != STATUS_OK) return status;
    if (stream.sink.seek == nullptr || stream.sink.seek(stream.sink.context, position) != 0) {
        stream.failed = true;
        return STATUS_IO_FAILED;
    }
    stream.buffer_position = position;
    return STATUS_OK;
}

Status text_flush(TextStream& stream) {
    Status status = flush_buffer(stream);
    if (status != STATUS_OK) return status;
    if (stream.background != nullptr && !background_drain(*stream.background)) {
        stream.failed = true;
        return STATUS_WRITE_FAILED;
    }
    return STATUS_OK;
}

Status text_close(TextStream& stream) {
    if (!stream.open) return STATUS_OK;
    Status status = flush_buffer(stream);
    if (!background_stop(stream)) status = STATUS_WRITE_FAILED;
    if (stream.sink.close != nullptr && stream.sink.close(stream.sink.context) != 0) {
        status = STATUS_WRITE_FAILED;
    }
    if (stream.fail_close) status = STATUS_WRITE_FAILED;
    std::free(stream.buffer);
    stream.buffer = nullptr;
    stream.open = false;
    stream.used = 0;
    stream.fd = -1;
    return status;
}

TextStream& text_console() {
    static TextStream console;
    if (!console.open) text_open_fd(console, STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
    return console;
}
