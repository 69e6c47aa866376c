// The file descriptor seam on POSIX systems.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <tavrel/base/file_io.h>

namespace tavrel {

namespace {

// At most this many blocks go to one writev.
constexpr int BLOCKS_PER_CALL = 16;

}  // namespace

int file_open_read(const char* name) {
    return ::open(name, O_RDONLY | O_CLOEXEC);
}

// The umask narrows 0666, so 022 gives 0644. An existing file is emptied but keeps its
// permissions.
int file_create(const char* name) {
    return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Repeats only after EINTR. A short count goes straight back to the caller, whereas file_read_at
// goes on until size is reached or the file ends.
std::int64_t file_read(int fd, void* data, std::size_t size) {
    // read(2) moves at most SSIZE_MAX bytes in one call.
    size = std::min(size, static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()));
    for (;;) {
        ssize_t got = ::read(fd, data, size);
        if (got >= 0) return static_cast<std::int64_t>(got);
        if (errno != EINTR) return -1;
    }
}

// Uses pread, which leaves the descriptor's position alone. An error after some pieces still
// returns -1, although part of data is already filled.
std::int64_t file_read_at(int fd, void* data, std::size_t size, std::int64_t position) {
    char* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    constexpr std::size_t most = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());
    while (done < size) {
        // Resumes behind what has arrived: if 60 of 100 bytes came, the next call asks for 40 at
        // position + 60.
        ssize_t got = ::pread(fd, bytes + done, std::min(size - done, most),
                              static_cast<off_t>(position + static_cast<std::int64_t>(done)));
        if (got == 0) break;  // the end of the file
        if (got < 0) {
            // done is unchanged, so the same piece is asked for again.
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t file_write(int fd, const FileBlock* blocks, int count) {
    struct iovec vectors[BLOCKS_PER_CALL];
    // Blocks beyond the limit are not offered: of 20, the first 16 go out, and the returned count
    // tells the caller where to resume.
    int used = count < BLOCKS_PER_CALL ? count : BLOCKS_PER_CALL;
    for (int i = 0; i < used; ++i) {
        // iovec serves readv too and so has a non-const pointer; writev only reads through it.
        vectors[i].iov_base = const_cast<void*>(blocks[i].data);
        vectors[i].iov_len = blocks[i].size;
    }
    for (;;) {
        ssize_t written = ::writev(fd, vectors, used);
        if (written >= 0) return written;
        // EINTR means that nothing was written, so repeating the whole vector duplicates no bytes.
        if (errno != EINTR) return -1;
    }
}

bool file_seek(int fd, std::int64_t position) {
    off_t target = static_cast<off_t>(position);
    // With a 32-bit off_t, 5000000000 would wrap to 705032704; the comparison catches that before
    // lseek moves to the wrong place.
    if (target != position || position < 0) {  // beyond this system's file offsets
        errno = EINVAL;
        return false;
    }
    return ::lseek(fd, target, SEEK_SET) == target;
}

bool file_can_seek(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return false;
    // Moving by 0 from the current position tests seeking without changing anything.
    return ::lseek(fd, 0, SEEK_CUR) >= 0;
}

std::int64_t file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

bool file_reserve(int fd, std::int64_t from, std::int64_t length) {
#ifdef TAVREL_HAVE_FALLOCATE
    // KEEP_SIZE: the space lies past the end until the writes reach it.
    if (static_cast<off_t>(from) != from || static_cast<off_t>(length) != length) return false;
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                       static_cast<off_t>(length)) == 0;
#else
    (void)fd;
    (void)from;
    (void)length;
    return false;
#endif
}

bool file_close(int fd) {
    return ::close(fd) == 0;
}

bool file_is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

int file_terminal_columns(int fd) {
    struct winsize size {};
    // The call fails on anything but a terminal; a terminal that reports a width of 0 gives the
    // same result.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace tavrel
