// Arbitrary bytes as an input file: image_open (three inputs in four with
// every TGA kind opened), then every row (until the first that fails), the
// last row again and the first (a run-length image's index) and a few
// requests outside the image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include <tavrel/image/image_reader.h>

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("fuzz_reader", 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    ImageReader reader;
    reader.all_kinds = size % 4 != 0;
    if (image_open(reader, name) == IMAGE_OK) {
        // Exactly a row: the sanitizer sees a step past it.
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[reader.width * 3u]);
        // Rows of 0-byte pixels read nothing and are all alike: a few will do.
        std::int32_t rows = reader.bytes_per_pixel == 0 && reader.height > 4 ? 4 : reader.height;
        for (std::int32_t row = 0; row < rows; ++row) {
            if (image_read_row(reader, 0, reader.width - 1, row, out.get()) != STATUS_OK) break;
        }
        if (reader.height > 0) {
            (void)image_read_row(reader, 0, reader.width - 1, reader.height - 1, out.get());
            (void)image_read_row(reader, 0, reader.width - 1, 0, out.get());
        }
        // Outside the preconditions: refused, never served past the buffers.
        (void)image_read_row(reader, 0, reader.width, 0, out.get());
        (void)image_read_row(reader, -1, 0, 0, out.get());
        (void)image_read_row(reader, 0, 0, reader.height, out.get());
        if (reader.width > 2) {
            std::unique_ptr<std::uint8_t[]> part(new std::uint8_t[(reader.width - 2u) * 3u]);
            (void)image_read_row(reader, 1, reader.width - 2, reader.height - 1, part.get());
        }
    }
    (void)image_close(reader);
    return 0;
}
