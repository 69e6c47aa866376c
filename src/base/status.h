// Status values shared by every module. Operations return one of these and
// callers test it at once (the compiler insists); the first failure ends an
// operation. The numbers are the system's own: a number has more than one
// name only where different operations give it different meanings.
#pragma once

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

enum [[nodiscard]] Status : int{
    STATUS_OK = 0,
    // image_open: no memory for the reader's buffers.
    STATUS_NO_MEMORY = 1,
    // eps_open, text_open_*: the output cannot be created, or no buffer had.
    STATUS_OPEN_FAILED = 1,
    // A read, seek, write, position query or close failed (or a request the
    // operation cannot serve without leaving its buffers).
    STATUS_IO_FAILED = 2,
    // image_open: a channel-layout block that cannot be used (a zero mask, or
    // a block longer than the ID field that holds it).
    STATUS_BAD_LAYOUT = 3,
    // image_open: pixels wider than 4 bytes, which no pixel word can hold.
    STATUS_BAD_PIXEL_SIZE = 4,
    // convert_open: an image no page can hold (width 0, pixels of no bytes, a
    // height that is not finite, a box line too long for its placeholder).
    STATUS_UNPLACEABLE = 5,
    // convert_to: the output name reaches the open input file.
    STATUS_OUTPUT_IS_INPUT = 6,
    // image_open: the image type is not 2 (uncompressed true colour).
    STATUS_NOT_TRUE_COLOUR = -1,
    // setup_page: the output could not be opened; nothing was created.
    STATUS_OUTPUT_NOT_OPENED = -1,
    // convert_image: the conversion failed (any step).
    STATUS_FAILED = -1,
};

// The status's name or names, for messages ("STATUS_IO_FAILED").
const char* status_name(Status status);

}  // namespace tavrel
#pragma pop_macro("Status")
