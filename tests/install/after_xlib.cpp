// Xlib first: its Status macro must not break the library's headers.
#include <X11/Xlib.h>

#include <tavrel/convert/convert.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Status x11_status = 0;  // Xlib's own Status still works after them
    tavrel::Conversion conversion;
    return tavrel::convert_file(conversion, argv[1], argv[2], nullptr) == tavrel::CONVERT_OK
               ? x11_status
               : 1;
}
