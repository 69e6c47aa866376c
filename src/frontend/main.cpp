// tavrel FILE.PIX [NEWNAME]: converts one TGA image to an EPS file.
#include "converter.h"

int main(int argc, char** argv) {
    return tavrel_main(argc, argv);
}
