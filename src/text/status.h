// Status values shared by every module. Operations return one of these and
// callers test it at once; the first failure ends an operation.
#pragma once

using Status = int;

constexpr Status STATUS_OK = 0;
// image_open: no memory for the row buffer. eps_open: the output cannot be created.
constexpr Status STATUS_NO_MEMORY = 1;
constexpr Status STATUS_OPEN_FAILED = 1;
// A read, seek, write, position query or close failed (or a request the
// operation cannot serve without leaving its buffers).
constexpr Status STATUS_IO_FAILED = 2;
constexpr Status STATUS_READ_FAILED = 2;
constexpr Status STATUS_WRITE_FAILED = 2;
// image_open: the image type is not 2 (uncompressed true colour).
constexpr Status STATUS_NOT_TRUE_COLOUR = -1;
// image_open: a channel-layout block that cannot be used (a zero mask, or a
// block longer than the ID field that holds it).
constexpr Status STATUS_BAD_LAYOUT = 3;
// image_open: pixels wider than 4 bytes, which no pixel word can hold.
constexpr Status STATUS_BAD_PIXEL_SIZE = 4;
// The driver's own failures (setup_page, convert_image).
constexpr Status STATUS_FAILED = -1;
