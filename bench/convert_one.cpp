// One conversion through the library with every TGA kind opened:
//   convert_one THREADS INPUT OUTPUT
// THREADS as the conversion's threads option (0 its choice, 1 the caller's
// thread alone). Exits 1 when the conversion fails.
#include <cstdio>
#include <cstdlib>

#include <tavrel/convert/convert.h>

using namespace tavrel;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: convert_one THREADS INPUT OUTPUT\n");
        return 2;
    }
    Conversion conversion;
    conversion.options.all_kinds = true;
    conversion.options.threads = std::atoi(argv[1]);
    ConvertStatus status = convert_file(conversion, argv[2], argv[3], nullptr);
    if (status != CONVERT_OK) {
        char reason[256];
        std::fprintf(stderr, "convert_one: %s\n",
                     convert_failure_text(conversion, reason, sizeof reason));
        return 1;
    }
    return 0;
}
