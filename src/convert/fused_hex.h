// Rows encoded straight from their stored pixels: the unpacking and the hex
// encoding in one pass, for the default layouts of 2-, 3- and 4-byte pixels
// (five bits each of red, green, blue from bit 10 down, the top bit
// ignored; stored blue, green, red, and an ignored fourth byte). A portable loop,
// and AVX2 and AVX-512 VBMI paths where the processor has them (asked of
// processor.h, whose cap runs each path on one machine); every path gives
// the bytes eps_encode_hex gives for the unpacked row.
#pragma once

#include <cstdint>

#include <tavrel/image/image_reader.h>

namespace tavrel {
namespace detail {

// Whether the reader's rows can be encoded so: an uncompressed true-colour
// image of 2-, 3- or 4-byte pixels in the default channel layout.
bool fused_hex_fits(const ImageReader& reader);

// `pixels` stored pixels of `bytes` (2, 3 or 4) bytes each as one row's text
// of red, green, blue in hex lines (eps_encode_hex's lines; five-bit
// channels widened by EXPAND_5_TO_8, as the reader widens them); writes
// eps_hex_text_size(3 x pixels) bytes and returns their end. Reads exactly
// the pixels' bytes.
char* fused_hex_row(const std::uint8_t* stored, int bytes, std::int32_t pixels, char* out);

}  // namespace detail
}  // namespace tavrel
