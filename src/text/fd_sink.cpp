#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <tavrel/base/memory.h>
#include <tavrel/text/fd_sink.h>

namespace {

struct FdSink {
    int fd = -1;
    bool owned = false;  // closed with the sink
};

// At most this many parts go to one writev.
constexpr int PARTS_PER_CALL = 16;

std::int64_t fd_write(void* context, const TextPart* parts, int count) {
    const FdSink& sink = *static_cast<const FdSink*>(context);
    struct iovec vectors[PARTS_PER_CALL];
    int used = count < PARTS_PER_CALL ? count : PARTS_PER_CALL;
    for (int i = 0; i < used; ++i) {
        vectors[i].iov_base = const_cast<char*>(parts[i].data);
        vectors[i].iov_len = parts[i].size;
    }
    for (;;) {
        ssize_t written = ::writev(sink.fd, vectors, used);
        if (written >= 0) return written;
        if (errno != EINTR) return -1;
    }
}

int fd_seek(void* context, std::int64_t position) {
    const FdSink& sink = *static_cast<const FdSink*>(context);
    off_t target = static_cast<off_t>(position);
    if (target != position) return -1;  // beyond this system's file offsets
    return ::lseek(sink.fd, target, SEEK_SET) == target ? 0 : -1;
}

int fd_close(void* context) {
    FdSink* sink = static_cast<FdSink*>(context);
    int result = sink->owned && ::close(sink->fd) != 0 ? -1 : 0;
    sink->~FdSink();
    memory_release(sink);
    return result;
}

int fd_reserve(void* context, std::int64_t from, std::int64_t length) {
#ifdef __linux__
    const FdSink& sink = *static_cast<const FdSink*>(context);
    // KEEP_SIZE: the space lies past the end until the writes reach it.
    if (static_cast<off_t>(from) != from || static_cast<off_t>(length) != length) return -1;
    return ::fallocate(sink.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                       static_cast<off_t>(length));
#else
    (void)context;
    (void)from;
    (void)length;
    return -1;
#endif
}

FdSink* new_state() {
    void* memory = memory_allocate(sizeof(FdSink));
    return memory == nullptr ? nullptr : new (memory) FdSink;
}

bool seekable(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return false;
    return ::lseek(fd, 0, SEEK_CUR) >= 0;
}

TextSink sink_for(FdSink* state) {
    TextSink sink;
    sink.context = state;
    sink.write = fd_write;
    sink.seek = fd_seek;
    sink.close = fd_close;
    sink.reserve = state->owned ? fd_reserve : nullptr;
    return sink;
}

}  // namespace

Status fd_sink_create(const char* name, TextSink* sink, FileIdentity* identity) {
    FdSink* state = new_state();
    if (state == nullptr) {
        errno = ENOMEM;
        return STATUS_OPEN_FAILED;
    }
    state->fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state->fd < 0) {
        int error = errno;
        memory_release(state);
        errno = error;
        return STATUS_OPEN_FAILED;
    }
    state->owned = true;
    *identity = file_identity_of_descriptor(state->fd);
    *sink = sink_for(state);
    // Only a file or a disk can go back: a pipe, a FIFO or a character
    // device (a terminal, /dev/null) gets no seek, and the writer knows.
    if (!seekable(state->fd)) sink->seek = nullptr;
    return STATUS_OK;
}

Status fd_sink_borrow(int fd, TextSink* sink) {
    FdSink* state = new_state();
    if (state == nullptr) return STATUS_OPEN_FAILED;
    state->fd = fd;
    *sink = sink_for(state);
    return STATUS_OK;
}
