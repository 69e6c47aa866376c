// Conversion: one TGA image file into one EPS file, as the tavrel program
// does it, on records the caller owns. No process-wide state and no console
// output: a program that converts many images on many threads gives each
// conversion a Conversion record of its own.
//
// Page: origin 72/72, 468 points wide, height = rows x ((numerator x (468 /
// columns)) / denominator), in that order, each step a double. Images that
// cannot be placed (width 0, pixels of no bytes, a height that is not
// finite, a box line longer than its placeholder) are refused before any
// output exists, and so is an output name that reaches the input file. A
// conversion that fails once the output exists removes it: the file it
// wrote, where it wrote it (through a symbolic link, the link's target), and
// only while that name still reaches the file it created or emptied.
//
// Order of the calls:
//   convert_open(conversion, input)     the image, opened and checked
//   convert_to(conversion, output, hooks)
//   convert_close(conversion)           the input closed (also after failures)
// or convert_file for all three.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/base/file_system.h>
#include <tavrel/base/status.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/image/image_reader.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

constexpr const char* PAGE_CREATOR = "tavrel from Morvane Inc.";
constexpr double PAGE_ORIGIN = 72.0;
constexpr double PAGE_WIDTH = 468.0;
// Bytes of the title copy, its terminating zero included; longer output
// names keep their full name on disk and their first 71 bytes in the title.
constexpr int TITLE_COPY_SIZE = 72;

// Why the last call on a conversion failed, for a message.
struct ConvertFailure {
    const char* file = nullptr;  // the input or the output name, as given
    int error = 0;               // the system's error number, or 0
    const char* what = nullptr;  // else a description ("the image data ends early")
};

// The named values of ConvertOptions::threads (any N > 1 asks for up to N).
constexpr int THREADS_CONVERSION_CHOOSES = 0;
constexpr int THREADS_CALLER_ONLY = 1;

// How a conversion may depart from tavrel's own rules, set in a
// Conversion's options before convert_open; the defaults are tavrel's, and
// give its bytes.
struct ConvertOptions {
    // Honour the TGA descriptor's order bits (IMAGE_TOP_FIRST: the first
    // stored row is the top row; IMAGE_RIGHT_TO_LEFT: pixels are stored
    // right to left), so that such an image comes out upright and
    // unmirrored. Off: rows and pixels are painted in stored order, the first
    // stored row at the bottom. An image stored top row first is then read
    // from its last row back, which a pipe cannot do.
    bool honour_origin = false;
    // The pixel aspect (height over width) for images without a
    // channel-layout block; a block's own aspect still wins. A denominator
    // of 0: the reader's default, 800/1024.
    std::int16_t aspect_numerator = 0;
    std::int16_t aspect_denominator = 0;
    // Threads for the rows of one conversion. THREADS_CONVERSION_CHOOSES:
    // as many as the conversion finds worth it, which is one for small
    // images, for 16-bit images in the default layout (a worker was slower
    // than the caller's thread alone), on one processor (a CPU quota
    // counted) and for an input or output that is not a file (a pipe).
    // THREADS_CALLER_ONLY: the rows in order on the caller's thread alone (a
    // caller that runs conversions side by side asks for this). N > 1: up
    // to N threads for any image whose input and output are files. The
    // bytes written are the same in every case; the threads are the
    // conversion's own, joined before it returns.
    int threads = THREADS_CONVERSION_CHOOSES;
    // The output's form: EPS_LEVEL_HEX (0, tavrel's EPSF-1.2 document, hex
    // rows), or the compact EPSF-3.0 one for PostScript Level 2 (2: the
    // rows ASCII85 over run-length coding) or Level 3 (3: ASCII85 over Flate),
    // see eps_writer.h. Their data are cut into blocks that worker threads
    // code, as `threads` says, and the caller's thread writes in order: the
    // same bytes for every thread count. Any other value: convert_to fails,
    // nothing created.
    int level = EPS_LEVEL_HEX;
    // The compact forms: a first look over a colour image's pixels chooses
    // its colour space, DeviceGray when every pixel is grey (red = green =
    // blue), an Indexed space of 8-bit indices for at most 256 colours,
    // DeviceRGB otherwise; the pixels paint the same. The look reads the
    // image once more before the output is created, where the input can be
    // read again (a file, not a pipe); a colour-mapped image of at most 256
    // colours in its map needs no look, on a pipe too. Off, and on a pipe,
    // colour images are DeviceRGB. The default form is never changed.
    bool first_look = true;
    // Open every TGA kind the reader decodes: colour-mapped, grey and
    // run-length images besides uncompressed true colour (type 2), grey ones
    // written as a grey image (one byte a pixel). Off: every type but 2 is
    // refused (CONVERT_NOT_TRUE_COLOUR), as tavrel does. Type-2 files give
    // the same bytes either way.
    bool all_kinds = false;
};

struct Conversion {
    ConvertOptions options;            // set by the caller before convert_open
    const char* input_name = nullptr;  // as given to convert_open, kept by the caller
    ImageReader reader;
    EpsWriter writer;
    char title[TITLE_COPY_SIZE] = {};
    // The output while it may have to be removed: the file it reaches
    // (links followed) and what it is. output.known is false otherwise.
    char output_path[FILE_PATH_SIZE] = {};
    FileIdentity output;
    ConvertFailure failure;

    Conversion() = default;
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
};

// What the caller may watch; every member may be null. All run on the
// caller's thread, inside convert_to.
struct ConvertHooks {
    void* context = nullptr;
    // Right before the output is created, and right after (conversion.output
    // then tells whether it exists and must be removed after a failure):
    // a program that removes the output on an interrupt blocks its signals
    // in between, so that no interrupt finds an output it does not know of.
    void (*creating)(void* context) = nullptr;
    void (*created)(void* context, const Conversion& conversion) = nullptr;
    // Each row in the order of the rows: on the caller's thread alone once
    // it is read, before it is written; with worker threads once a worker
    // has encoded it, before its text is written. Then rows_done once after
    // the row loop, whatever its outcome.
    void (*row)(void* context, std::int32_t row) = nullptr;
    void (*rows_done)(void* context) = nullptr;
    // Asked before the output is created and before each row (in the
    // compact forms also before each row of the first look): false stops
    // the conversion, which then fails (CONVERT_FAILED, the output removed)
    // for the reason "the conversion was stopped". A program that stops its
    // conversions on an interrupt answers from a flag its handler sets.
    bool (*proceed)(void* context) = nullptr;
};

// The result of the conversion's operations. Each number has one meaning;
// the refusals of an image keep the reader's numbers (ImageStatus), but for
// the type refusal, which is -1 there and CONVERT_NOT_TRUE_COLOUR here.
enum [[nodiscard]] ConvertStatus : int{
    CONVERT_OK = 0,
    // convert_open: no memory for the reader's buffers.
    CONVERT_NO_MEMORY = 1,
    // convert_open: the input cannot be opened or ends inside its header or
    // ID field; setup_page: a header write failed (the output is left open,
    // to the caller).
    CONVERT_IO_FAILED = 2,
    // convert_open: a channel-layout block that cannot be used.
    CONVERT_BAD_LAYOUT = 3,
    // convert_open: pixels wider than 4 bytes.
    CONVERT_BAD_PIXEL_SIZE = 4,
    // convert_open: an image no page can hold (width 0, pixels of no bytes, a
    // height that is not finite, a box line too long for its placeholder).
    CONVERT_UNPLACEABLE = 5,
    // convert_to: the output name reaches the open input file; nothing created.
    CONVERT_OUTPUT_IS_INPUT = 6,
    // convert_open: the image type is not 2 (uncompressed true colour).
    CONVERT_NOT_TRUE_COLOUR = 7,
    // convert_open, all_kinds: a TGA kind the reader has no decoder for, or
    // rows stored interleaved.
    CONVERT_UNSUPPORTED_KIND = 8,
    // convert_open, all_kinds: a pixel depth that does not fit the image type.
    CONVERT_BAD_PIXEL_DEPTH = 9,
    // convert_open, all_kinds: a colour-mapped image without a usable map.
    CONVERT_BAD_COLOUR_MAP = 10,
    // convert_to, convert_image: the conversion failed (any step; the output
    // closed and removed); setup_page: the output cannot be opened (nothing
    // was created). conversion.failure says why.
    CONVERT_FAILED = -1,
};
// The value's name, for messages ("CONVERT_FAILED").
const char* convert_status_name(ConvertStatus status);

// The image's height on the page in points (not finite when it cannot be placed).
double page_height(std::uint16_t columns, std::uint16_t rows, std::int16_t numerator,
                   std::int16_t denominator);

// Opens and checks the input: CONVERT_OK, or why the image is refused.
ConvertStatus convert_open(Conversion& conversion, const char* input_name);
// Converts the open image into output_name: CONVERT_OK when the EPS file is
// complete and closed; CONVERT_OUTPUT_IS_INPUT, nothing created, when the
// name reaches the input file; CONVERT_FAILED on any other failure, the
// output then closed and removed.
ConvertStatus convert_to(Conversion& conversion, const char* output_name,
                         const ConvertHooks* hooks);
// Closes the input.
void convert_close(Conversion& conversion);
// convert_open, convert_to and convert_close in one: convert_open's refusal
// or convert_to's result.
ConvertStatus convert_file(Conversion& conversion, const char* input_name, const char* output_name,
                           const ConvertHooks* hooks);

// The reason for the last failure, as one line's text without the file name
// ("No space left on device"); buffer (at least 64 bytes) may hold it.
const char* convert_failure_text(const Conversion& conversion, char* buffer, std::size_t size);

// The steps of convert_to, for callers that convert part of an image.
// Fills the writer, opens the output and writes the header: CONVERT_OK;
// CONVERT_FAILED when the output cannot be opened (nothing was created);
// CONVERT_IO_FAILED when a header write failed.
ConvertStatus setup_page(Conversion& conversion, const char* output_name,
                         const ConvertHooks* hooks);
// The conversion of columns first_column..last_column of rows
// first_row..last_row: CONVERT_OK when the EPS file is complete and closed,
// CONVERT_FAILED on any failure (the output then closed and removed).
ConvertStatus convert_image(Conversion& conversion, const char* output_name,
                            std::int32_t first_column, std::int32_t first_row,
                            std::int32_t last_column, std::int32_t last_row,
                            const ConvertHooks* hooks);

}  // namespace tavrel
#pragma pop_macro("Status")
