// The least any converter of this image must do: read the input file and
// write as many bytes as the conversion's output, nothing computed.
//
//   floor INPUT OUTPUT BYTES READ_SIZE WRITE_SIZE RESERVE [FRESH]
//
// Reads INPUT whole in reads of READ_SIZE bytes, then creates OUTPUT and
// writes BYTES bytes in writes of WRITE_SIZE (from one buffer, filled once),
// after one reservation of the whole size when RESERVE is 1, or with the
// space reserved in 8 MiB steps ahead of the writes when it is 2, as the
// conversion reserves its raster (fallocate, keeping the size). The bench
// runs it with the sizes that are fastest on the machine, beside tavrel.
// Its buffer is one block aligned to 2 MiB that asks Linux for huge pages,
// as the conversion's own buffers on one processor are: the copies in and
// out of it then cost what they cost tavrel (ordinary pages made this
// program 1.02-1.04 x slower here).
// With FRESH 1 the buffer is filled again before each write, as a converter's
// text is new for each write: a yardstick for where one processor's time
// goes, not one of the bench's floors.
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr,
                     "usage: floor INPUT OUTPUT BYTES READ_SIZE WRITE_SIZE RESERVE [FRESH]\n");
        return 2;
    }
    long long bytes = std::atoll(argv[3]);
    std::size_t read_size = static_cast<std::size_t>(std::atoll(argv[4]));
    std::size_t write_size = static_cast<std::size_t>(std::atoll(argv[5]));
    int reserve = std::atoi(argv[6]);
    bool fresh = argc == 8 && std::atoi(argv[7]) == 1;
    std::size_t size = read_size > write_size ? read_size : write_size;
    constexpr std::size_t HUGE_PAGE = 2 << 20;
    std::size_t block = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    char* buffer = static_cast<char*>(std::aligned_alloc(HUGE_PAGE, block));
    if (buffer == nullptr) return 1;
#ifdef __linux__
    (void)madvise(buffer, block, MADV_HUGEPAGE);  // advice: ordinary pages where none is given
#endif
    std::memset(buffer, 'A', size);
    int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    for (;;) {
        ssize_t got = read(in, buffer, read_size);
        if (got < 0) return 1;
        if (got == 0) break;
    }
    close(in);
    std::memset(buffer, 'A', size);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
#ifdef __linux__
    if (reserve == 1 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0) return 1;
#endif
    constexpr long long STEP = 8 << 20;
    long long reserved = 0;
    for (long long done = 0; done < bytes;) {
#ifdef __linux__
        if (reserve == 2 && reserved - done < STEP / 2 && reserved < bytes) {
            long long length = bytes - reserved < STEP ? bytes - reserved : STEP;
            if (fallocate(out, FALLOC_FL_KEEP_SIZE, reserved, length) != 0) return 1;
            reserved += length;
        }
#else
        (void)reserve;
        (void)reserved;
#endif
        std::size_t part = bytes - done < static_cast<long long>(write_size)
                               ? static_cast<std::size_t>(bytes - done)
                               : write_size;
        if (fresh) std::memset(buffer, 'A', part);
        ssize_t wrote = write(out, buffer, part);
        if (wrote <= 0) return 1;
        done += wrote;
    }
    std::free(buffer);
    return close(out) == 0 ? 0 : 1;
}
