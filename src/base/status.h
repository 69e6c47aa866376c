// The result of the text layer's, the input file's and the EPS writer's
// operations (and of the reader's row reads). Callers test it at once (the
// compiler insists); the first failure ends an operation. Each number has
// one meaning; the image reader's open (ImageStatus, image_reader.h) and the
// conversion (ConvertStatus, convert.h) have result types of their own, so
// that the compiler tells them apart.
#pragma once

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

enum [[nodiscard]] Status : int{
    STATUS_OK = 0,
    // eps_open, text_open_*: the output cannot be created, or no buffer had.
    STATUS_OPEN_FAILED = 1,
    // A read, seek, write, position query or close failed (or a request the
    // operation cannot serve without leaving its buffers).
    STATUS_IO_FAILED = 2,
};

// The status's name, for messages ("STATUS_IO_FAILED").
const char* status_name(Status status);

}  // namespace tavrel
#pragma pop_macro("Status")
