// The least a converter with tavrel's own hex loop does on one processor:
// the one-core conversion's reads and writes, and its fused rows, nothing
// else. A yardstick for where one core's time over the read and write floor
// goes, not one of the bench's floors.
//
//   loop_floor INPUT OUTPUT
//
// INPUT is an uncompressed true-colour TGA of 2-, 3- or 4-byte pixels. As
// the conversion does on the caller's thread alone, the stored rows that
// reach the output's next multiple of 512 KiB are read at once, made into
// hex lines by the library's fused rows, and written up to that multiple,
// the text past it (less than a row) moved to the buffer's front for the
// next write; the text and the stored rows share one block that asks for
// huge pages, and the output's whole size is reserved first. No header, no
// box, no console, no checks beyond the calls' results: its output is the
// document's hex text alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <tavrel/base/memory.h>
#include <tavrel/convert/fused_hex.h>
#include <tavrel/eps/eps_writer.h>

namespace {

constexpr std::int64_t WRITE_ALIGN = 512 * 1024;

int fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: loop_floor INPUT OUTPUT\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    if (in < 0) return fail(argv[1]);
    unsigned char header[18];
    if (pread(in, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return fail(argv[1]);
    }
    // Uncompressed true colour without a colour map: the rows follow the
    // 18-byte header and the identification field.
    int bytes = header[16] / 8;
    std::int64_t width = header[12] | header[13] << 8;
    std::int64_t height = header[14] | header[15] << 8;
    if (header[1] != 0 || header[2] != 2 || bytes < 2 || bytes > 4 || width == 0) {
        std::fprintf(stderr, "loop_floor: not an uncompressed true-colour TGA\n");
        return 2;
    }
    std::int64_t first_row = 18 + header[0];
    std::int64_t row_bytes = width * bytes;
    std::int64_t row_text = tavrel::eps_hex_text_size(width * 3);
    std::int64_t total = row_text * height;

    // The text of the rows that reach the next multiple, and a row's tail kept.
    std::int64_t text_size = (WRITE_ALIGN / row_text + 2) * row_text;
    std::int64_t rows_most = text_size / row_text;
    std::size_t block_size = static_cast<std::size_t>(text_size + rows_most * row_bytes);
    char* text = static_cast<char*>(tavrel::memory_allocate_large_pages(block_size));
    if (text == nullptr) return fail("memory");
    auto* stored = reinterpret_cast<std::uint8_t*>(text + text_size);

    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return fail(argv[2]);
#ifdef __linux__
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, total) != 0) return fail("fallocate");
#endif
    std::int64_t position = 0;
    std::int64_t kept = 0;
    for (std::int64_t row = 0; row < height;) {
        std::int64_t want = WRITE_ALIGN - position % WRITE_ALIGN;
        std::int64_t rows = want > kept ? (want - kept + row_text - 1) / row_text : 1;
        rows = std::clamp<std::int64_t>(rows, 1, (text_size - kept) / row_text);
        rows = std::min(rows, height - row);
        std::size_t size = static_cast<std::size_t>(rows * row_bytes);
        if (pread(in, stored, size, first_row + row * row_bytes) != static_cast<ssize_t>(size)) {
            return fail(argv[1]);
        }
        char* end = text + kept;
        for (std::int64_t k = 0; k < rows; ++k) {
            end = tavrel::detail::fused_hex_row(stored + k * row_bytes, bytes,
                                                static_cast<std::int32_t>(width), end);
        }
        row += rows;
        std::int64_t made = end - text;
        std::int64_t written = row == height || made < want ? made : want;
        for (std::int64_t done = 0; done < written;) {
            ssize_t wrote = write(out, text + done, static_cast<std::size_t>(written - done));
            if (wrote <= 0) return fail(argv[2]);
            done += wrote;
        }
        kept = made - written;
        std::memmove(text, text + written, static_cast<std::size_t>(kept));
        position += written;
    }
    tavrel::memory_release_aligned(text);
    close(in);
    return close(out) == 0 ? 0 : fail(argv[2]);
}
