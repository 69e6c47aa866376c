// Image reader: opens a TGA image and delivers its stored rows as red,
// green, blue bytes (grey images: one grey byte a pixel).
//
// The 18-byte header, little-endian:
//
//   offset size field                  use
//    0     1   id_length              ID field bytes behind the header
//    1     1   colour_map_type        0 none, 1 present (colour-mapped kinds)
//    2     1   image_type             2; with all_kinds also 1, 3, 9, 10, 11
//    3     2   colour_map_first       index of the map's first entry
//    5     2   colour_map_length      entries (skipped unless the image uses them)
//    7     1   colour_map_entry_bits  (bits + 7) / 8 bytes per entry
//    8     2   x_origin               not used
//   10     2   y_origin               not used
//   12     2   width                  pixels per row
//   14     2   height                 rows
//   16     1   pixel_depth            (depth + 7) / 8 bytes per pixel
//   17     1   descriptor             bits 0-3 alpha, 4 right to left, 5 top row
//                                     first (reported, never applied), 6-7
//                                     interleaving
//
// Then the ID field, the colour map, and height rows of width pixels.
//
// Image types: 2 uncompressed true colour, the reader's own; with all_kinds
// set before image_open also 1 colour-mapped (8- or 16-bit indices into a
// map of 15-, 16-, 24- or 32-bit entries), 3 grey (8-bit, or 16-bit grey
// then alpha) and 9, 10, 11 the same three run-length coded. Alpha is
// ignored. A run-length image's pixels come in packets: a first byte whose
// high bit says a run ((low 7 bits + 1) copies of the one pixel that
// follows) or raw ((low 7 bits + 1) pixels follow). A packet may run on from
// one row into the next, never past the image.
//
// Channel-layout block, n = bytes per pixel, at the start of the ID field:
//
//   0       2  LAYOUT_MARKER 0x008E (bytes 8E 00)
//   2       n  red mask, least significant byte first
//   2 + n   n  green mask
//   2 + 2n  n  blue mask
//   2 + 3n  2  aspect numerator, signed
//   4 + 3n  2  aspect denominator, signed; above ASPECT_DENOMINATOR_LIMIT
//              both fall back to 800 / 1024
//
// Without a block: 1- and 2-byte pixels 0x7C00 / 0x03E0 / 0x001F, 3- and
// 4-byte pixels 0xFF0000 / 0xFF00 / 0xFF; aspect 800 / 1024. A block's
// aspect applies to every kind, its masks to true colour (types 2 and 10)
// only.
//
// Refused: image types other than 2 without all_kinds (IMAGE_NOT_TRUE_COLOUR);
// pixels wider than 4 bytes (IMAGE_BAD_PIXEL_SIZE), a block with a zero mask
// or longer than its ID field (IMAGE_BAD_LAYOUT); a file that cannot be
// opened or ends inside its header, ID field or used colour map
// (IMAGE_IO_FAILED). With all_kinds also: other types and interleaved images
// (IMAGE_UNSUPPORTED_KIND), a pixel depth that does not fit its type
// (IMAGE_BAD_PIXEL_DEPTH), a colour-mapped image without a usable map
// (IMAGE_BAD_COLOUR_MAP). The reader's reason then names the kind.
#pragma once

#include <array>
#include <cstdint>

#include <tavrel/base/file_system.h>
#include <tavrel/base/status.h>
#include <tavrel/image/input_file.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

// The result of image_open and setup_channel_layout; the numbers are the
// reader's own, kept from its first release.
enum [[nodiscard]] ImageStatus : int{
    IMAGE_OK = 0,
    // No memory for the reader's buffers (the row, a 2-byte layout's table).
    IMAGE_NO_MEMORY = 1,
    // The file cannot be opened, or ends inside its header or ID field.
    IMAGE_IO_FAILED = 2,
    // A channel-layout block that cannot be used: a zero mask, or a block
    // longer than the ID field that holds it.
    IMAGE_BAD_LAYOUT = 3,
    // Pixels wider than 4 bytes, which no pixel word can hold.
    IMAGE_BAD_PIXEL_SIZE = 4,
    // The image type is not 2 (uncompressed true colour), all_kinds unset.
    IMAGE_NOT_TRUE_COLOUR = -1,
    // all_kinds: an image type the reader has no decoder for (0, 32, 33 and
    // others), or rows stored interleaved.
    IMAGE_UNSUPPORTED_KIND = 5,
    // all_kinds: a pixel depth its type cannot have (colour-mapped and grey
    // pixels are 8 or 16 bits).
    IMAGE_BAD_PIXEL_DEPTH = 6,
    // all_kinds: a colour-mapped image without a map, or with entries of a
    // size other than 15, 16, 24 or 32 bits.
    IMAGE_BAD_COLOUR_MAP = 7,
};
// The value's name, for messages ("IMAGE_BAD_LAYOUT").
const char* image_status_name(ImageStatus status);

constexpr std::uint16_t LAYOUT_MARKER = 0x008E;
// The descriptor's order bits, which the reader reports and never applies:
// the first stored row is the top row (else the bottom row), and pixels are
// stored right to left (else left to right).
constexpr std::uint8_t IMAGE_TOP_FIRST = 0x20;
constexpr std::uint8_t IMAGE_RIGHT_TO_LEFT = 0x10;
constexpr std::int16_t ASPECT_DENOMINATOR_LIMIT = 4097;
constexpr int IMAGE_HEADER_SIZE = 18;
constexpr int MAX_BYTES_PER_PIXEL = 4;
constexpr std::uint8_t IMAGE_INTERLEAVE_BITS = 0xC0;
constexpr std::uint8_t RUN_LENGTH_TYPE_BIT = 0x08;  // 9, 10, 11 are 1, 2, 3 run-length coded
constexpr std::uint8_t RUN_PACKET_BIT = 0x80;
// The reasons of row reads that fail for the data's sake, not the system's.
constexpr const char* IMAGE_DATA_ENDS_EARLY = "the image data ends early";
constexpr const char* IMAGE_INDEX_OUTSIDE_MAP = "a pixel's index lies outside its colour map";
constexpr const char* IMAGE_PACKET_PAST_IMAGE = "a run-length packet runs past the image";

// How a stored pixel becomes output bytes.
enum class PixelKind : std::uint8_t {
    TRUE_COLOUR,    // through the channel layout: red, green, blue
    COLOUR_MAPPED,  // an index into the colour map: red, green, blue
    GREY,           // the first byte: one grey byte
};

// Entry i is i * 255 / 31, rounded down.
constexpr std::array<std::uint8_t, 32> EXPAND_5_TO_8 = [] {
    std::array<std::uint8_t, 32> table{};
    for (std::size_t i = 0; i < 32; ++i) table[i] = static_cast<std::uint8_t>(i * 255 / 31);
    return table;
}();

struct ImageHeader {
    std::uint8_t id_length = 0;
    std::uint8_t colour_map_type = 0;
    std::uint8_t image_type = 0;
    std::uint16_t colour_map_first = 0;
    std::uint16_t colour_map_length = 0;
    std::uint8_t colour_map_entry_bits = 0;
    std::uint16_t x_origin = 0;
    std::uint16_t y_origin = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t pixel_depth = 0;
    std::uint8_t descriptor = 0;
};

struct ChannelLayout {
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
    std::int16_t red_shift = 0;
    std::int16_t green_shift = 0;
    std::int16_t blue_shift = 0;
};

// Displayed height of a pixel over its width.
struct PixelAspect {
    std::int16_t numerator = 800;
    std::int16_t denominator = 1024;
};

// The reader's own workings, no part of the interface.
namespace detail {
// How the 2-byte path turns one channel's value into 8 bits: through
// EXPAND_5_TO_8 when the channel has at most five bits, otherwise scaled by
// its own width (value * 255 / (2^bits - 1), rounded down).
struct ChannelScale {
    std::uint16_t mask = 0;  // low 16 bits of the channel's mask
    std::int16_t shift = 0;
    std::uint32_t maximum = 0;  // 2^bits - 1 of the shifted mask
    bool five_bit = true;
};

// A run-length decoder's place: the next packet's byte in the file and what
// is left of the packet in hand.
struct RunState {
    std::uint64_t position = 0;
    std::uint8_t left = 0;  // pixels of the current packet not yet delivered
    bool run = false;       // the packet repeats value
    std::uint8_t value[MAX_BYTES_PER_PIXEL] = {};
};
}  // namespace detail

struct ImageReader {
    // Set before image_open: every kind the reader decodes, not type 2 alone.
    bool all_kinds = false;
    InputFile file;  // the open image; its descriptor is -1 when none is open
    ImageHeader header;
    std::uint8_t id_field[255] = {};
    std::uint64_t data_offset = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int16_t bytes_per_pixel = 0;
    std::uint32_t row_bytes = 0;
    std::uint8_t* row_buffer = nullptr;
    ChannelLayout layout;
    PixelAspect aspect;
    detail::ChannelScale scale[3];  // red, green, blue, for 2-byte pixels
    // For 2-byte pixels that the five-bit vector path cannot serve: every
    // pixel value's red, green, blue (the fourth byte is padding), built from
    // the scales at open; null otherwise.
    std::uint8_t (*two_byte_rgb)[4] = nullptr;
    PixelKind kind = PixelKind::TRUE_COLOUR;
    bool run_length = false;
    // Colour-mapped images: each entry's red, green, blue; null otherwise.
    std::uint8_t (*colour_map)[3] = nullptr;
    // Run-length images: the decoder's place at the start of each stored row
    // decoded so far (rows_indexed of them), so that any row can be decoded
    // again; and where the decoder stands now, at the start of row next_row.
    detail::RunState* row_states = nullptr;
    std::int32_t rows_indexed = 0;
    std::int32_t next_row = 0;
    detail::RunState run;
    // Why the last open was refused, or the last row read failed, when the
    // system's error number does not say it; empty otherwise. Kept after
    // image_close, for the message.
    char reason[112] = {};

    ImageReader() = default;
    // A reader owns its descriptor and buffers: it is not copied.
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    ~ImageReader();  // closes what is still open
};

// Decodes the 18 header bytes field by field.
ImageHeader image_decode_header(const std::uint8_t bytes[IMAGE_HEADER_SIZE]);

ImageStatus image_open(ImageReader& reader, const char* name);
// Fills layout and aspect from the ID field's block or the defaults;
// IMAGE_BAD_LAYOUT for a block that cannot be used; IMAGE_NO_MEMORY when a
// 2-byte layout needs its per-value table and there is no memory for it.
ImageStatus setup_channel_layout(ImageReader& reader);
Status image_close(ImageReader& reader);
// The open input file's identity (unknown when none is open), so that a
// caller can tell an output name that reaches it.
FileIdentity image_input_file(const ImageReader& reader);
// True when the open image's ID field starts with a channel-layout block.
bool image_has_layout_block(const ImageReader& reader);
// Bytes a pixel gives in rows read: 3 (red, green, blue), or 1 for grey.
int image_components(const ImageReader& reader);
// The reason kept for the last refusal or row failure, or null when the
// system's error number (image_error) is the reason.
const char* image_reason(const ImageReader& reader);
// The image type's name ("run-length colour-mapped"), for messages.
const char* image_kind_name(std::uint8_t image_type);

// The system's error number of the last failed open, read or move (errno),
// or 0 when there was none or it was not the system's (the file ended).
int image_error(const ImageReader& reader);
// Reads stored row `row`, columns first_column..last_column inclusive, into
// out (exactly image_components bytes per pixel are written, nothing past
// them). STATUS_IO_FAILED when the file cannot be positioned, ends early, or
// the request lies outside the image; for a fault of the data (an index
// outside the map, a packet past the image) image_reason says which.
Status image_read_row(ImageReader& reader, std::int32_t first_column, std::int32_t last_column,
                      std::int32_t row, std::uint8_t* out);
// The stored bytes of the same columns of row `row`, as image_read_row reads
// them before it unpacks them (bytes_per_pixel a pixel; a run-length row
// decoded): *stored points at them until the reader's next read or close.
// Fails as image_read_row does, but for the unpacking.
Status image_read_stored_row(ImageReader& reader, std::int32_t first_column,
                             std::int32_t last_column, std::int32_t row,
                             const std::uint8_t** stored);

// Rows for several threads at once, from an input that is a file: the
// reader is only read, and each thread brings its own memory.
// True when the input takes reads at positions (a file, not a pipe) and its
// rows lie at fixed places (not run-length coded).
bool image_can_read_rows_at(const ImageReader& reader);
// True when every stored row lies in the file: rows at fixed places, in a
// regular file at least as long as the header says. Its rows then all
// arrive unless a read fails.
bool image_rows_in_file(const ImageReader& reader);
// Reads `rows` whole stored rows from row `row` on (rows * row_bytes bytes)
// into raw: the bytes that arrived, fewer when the file ends early, or -1
// when the read fails or the request lies outside the image (errno EINVAL).
std::int64_t image_read_rows_at(const ImageReader& reader, std::int32_t row, std::int32_t rows,
                                std::uint8_t* raw);
// Unpacks columns first_column..last_column of one whole stored row into
// out, as image_read_row does. STATUS_IO_FAILED when the columns lie
// outside the image, the reader has no layout to unpack by, or an index
// lies outside the colour map (IMAGE_INDEX_OUTSIDE_MAP).
Status image_unpack_row(const ImageReader& reader, const std::uint8_t* raw_row,
                        std::int32_t first_column, std::int32_t last_column, std::uint8_t* out);
// After reads at positions, before the reader's own reads go on.
Status image_resume(ImageReader& reader);

}  // namespace tavrel
#pragma pop_macro("Status")
