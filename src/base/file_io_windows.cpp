// The file descriptor seam on Windows: the C runtime's descriptors, always
// binary, opened by wide names (the UTF-8 name converted).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <tavrel/base/file_io.h>
#include <tavrel/base/windows_text.h>

#include <windows.h>

namespace tavrel {

// Carries out the file operations on C runtime descriptors, going down to the Win32 handle where
// the runtime's calls do not suffice. Both opening functions convert the name with windows_path
// and report an empty result as ENOENT. Sequential reads and writes use the runtime, while
// positioned reads and the queries for size, kind and console width fetch the handle with
// _get_osfhandle. That handle still belongs to the descriptor, so none of them closes it.
int file_open_read(const char* name) {
    std::wstring wide = windows_path(name);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int file_create(const char* name) {
    std::wstring wide = windows_path(name);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    // FILE_SHARE_DELETE: an interrupt's clean-up may remove it while it is open.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = windows_errno(GetLastError());
        return -1;
    }
    // On success the descriptor takes over the handle, and file_close then closes both.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        // Without a descriptor the handle still belongs to this function and would leak if left
        // open.
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

std::int64_t file_read(int fd, void* data, std::size_t size) {
    // _read returns an int, so a larger request is cut to INT_MAX and comes back as a short count.
    unsigned int count = static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX));
    int got = _read(fd, data, count);
    return got < 0 ? -1 : static_cast<std::int64_t>(got);
}

// Writes the blocks in turn, since the runtime has no gathered write. Empty blocks are passed
// over.
std::int64_t file_write(int fd, const FileBlock* blocks, int count) {
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(blocks[i].data);
        std::size_t left = blocks[i].size;
        while (left > 0) {
            unsigned int part = static_cast<unsigned int>(std::min<std::size_t>(left, INT_MAX));
            int written = _write(fd, data, part);
            // Bytes already written take precedence over the error: if a block of 10 succeeds and
            // the next fails, the result is 10, not -1.
            if (written < 0) return total > 0 ? total : -1;
            if (written == 0) return total;
            total += written;
            data += written;
            left -= static_cast<std::size_t>(written);
            // A short write ends the call, leaving the caller to continue from total.
            if (static_cast<unsigned int>(written) < part) return total;
        }
    }
    return total;
}

// ReadFile at an OVERLAPPED offset, on a synchronous handle.
std::int64_t file_read_at(int fd, void* data, std::size_t size, std::int64_t position) {
    char* bytes = static_cast<char*>(data);
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A pipe would ignore the offset and read on: refused, as pread does.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        // The limit of 1 GiB keeps each piece within a DWORD; larger reads take several turns.
        DWORD part = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        // Computed in 64 bits, then split: 5000000000 becomes a high half of 1 and a low half of
        // 705032704.
        std::uint64_t at = static_cast<std::uint64_t>(position) + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD moved = 0;
        if (!ReadFile(handle, bytes + done, part, &moved, &where)) {
            DWORD error = GetLastError();
            // Reading at or past the end is reported as an error here; it counts as the end, and
            // the bytes gathered so far are returned.
            if (error == ERROR_HANDLE_EOF) break;
            errno = windows_errno(error);
            return -1;
        }
        if (moved == 0) break;  // the end of the file
        done += moved;
    }
    return static_cast<std::int64_t>(done);
}

bool file_seek(int fd, std::int64_t position) {
    // Checked first because the result of _lseeki64 is undefined on devices that cannot seek.
    if (!file_can_seek(fd)) {
        errno = ESPIPE;
        return false;
    }
    return _lseeki64(fd, position, SEEK_SET) == position;
}

bool file_can_seek(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

std::int64_t file_size(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    LARGE_INTEGER size;
    // The order matters: the handle is tested before it is used, and size is filled only by the
    // last call.
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileSizeEx(handle, &size)) {
        return -1;
    }
    return static_cast<std::int64_t>(size.QuadPart);
}

bool file_reserve(int, std::int64_t, std::int64_t) {
    return false;  // not offered: the writes find their space
}

bool file_close(int fd) {
    return _close(fd) == 0;
}

bool file_is_terminal(int fd) {
    return _isatty(fd) != 0;
}

int file_terminal_columns(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Fails for output redirected to a file or a pipe, which gives 0.
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
    // Both edges are inclusive, so 0 and 79 make 80. The visible window is measured, as the buffer
    // behind it may be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace tavrel
