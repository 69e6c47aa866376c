// Converts one TGA image to an EPS file in-process: convert_image IN.PIX OUT.eps
#include <cstdio>

#include <tavrel/convert/convert.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tavrel::Conversion conversion;  // one per thread; reusable for the next file
    if (tavrel::convert_file(conversion, argv[1], argv[2], nullptr) != tavrel::CONVERT_OK) {
        char reason[256];
        std::fprintf(stderr, "%s: %s\n", conversion.failure.file,
                     tavrel::convert_failure_text(conversion, reason, sizeof reason));
        return 1;
    }
    return 0;
}
