// One conversion through the library at a level and a thread count, for the
// tests that measure a whole process:
//   convert_level LEVEL THREADS INPUT OUTPUT
// Exits 0 when converted, 1 when the conversion failed, 2 on bad usage.
#include <cstdio>
#include <cstdlib>

#include <tavrel/convert/convert.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: convert_level LEVEL THREADS INPUT OUTPUT\n");
        return 2;
    }
    tavrel::Conversion conversion;
    conversion.options.level = std::atoi(argv[1]);
    conversion.options.threads = std::atoi(argv[2]);
    return tavrel::convert_file(conversion, argv[3], argv[4], nullptr) == tavrel::CONVERT_OK ? 0
                                                                                             : 1;
}
