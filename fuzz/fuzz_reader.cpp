// Arbitrary bytes as an input file: image_open, then every row (until the
// first that fails) and a few requests outside the image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("fuzz_reader", 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    ImageReader reader;
    if (image_open(reader, name) == STATUS_OK) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(reader.width) * 3 + 3);
        // Rows of 0-byte pixels read nothing and are all alike: a few will do.
        std::int32_t rows = reader.bytes_per_pixel == 0 && reader.height > 4 ? 4 : reader.height;
        for (std::int32_t row = 0; row < rows; ++row) {
            if (image_read_row(reader, 0, reader.width - 1, row, out.data()) != STATUS_OK) break;
        }
        // Outside the preconditions: refused, never served past the buffers.
        image_read_row(reader, 0, reader.width, 0, out.data());
        image_read_row(reader, -1, 0, 0, out.data());
        image_read_row(reader, 0, 0, reader.height, out.data());
        if (reader.width > 2)
            image_read_row(reader, 1, reader.width - 2, reader.height - 1, out.data());
    }
    image_close(reader);
    return 0;
}
