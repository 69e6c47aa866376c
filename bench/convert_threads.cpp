// One image converted through the library with a given options.threads,
// every TGA kind opened (a type-2 file gives the same bytes either way), for
// the bench's rows on each processor count and the other kinds' rows, in
// the default form or at a compact level (2 or 3):
//   convert_threads THREADS INPUT OUTPUT [LEVEL]
// Exits 1 when the conversion failed.
#include <cstdio>
#include <cstdlib>

#include <tavrel/convert/convert.h>

using namespace tavrel;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: convert_threads THREADS INPUT OUTPUT [LEVEL]\n");
        return 2;
    }
    Conversion conversion;
    conversion.options.threads = std::atoi(argv[1]);
    if (argc == 5) conversion.options.level = std::atoi(argv[4]);
    conversion.options.all_kinds = true;
    return convert_file(conversion, argv[2], argv[3], nullptr) == CONVERT_OK ? 0 : 1;
}
