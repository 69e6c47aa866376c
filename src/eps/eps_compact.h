// The compact form's raster content, inside the EPS writer: the image
// dictionary and its data through the decode filters' encoders.
#pragma once

#include <cstdint>

#include <tavrel/eps/eps_writer.h>

#pragma push_macro("Status")
#undef Status
namespace tavrel {

// After "gsave" and the scale: the colour space and the encoders, held in
// writer.image_data (the dictionary follows once the coding is chosen).
// components: 1 (grey) or 3 (colour).
Status eps_begin_compact_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                               int components);
// count bytes of rows into the encoders.
Status eps_write_compact_bytes(EpsWriter& writer, const std::uint8_t* bytes, std::int64_t count);
// The data's end, the filters read to their ends, "end" and "grestore";
// the encoders released.
Status eps_end_compact_image(EpsWriter& writer);
// Releases the encoders (after a failure; nothing written).
void eps_release_image_data(EpsWriter& writer);

}  // namespace tavrel
#pragma pop_macro("Status")
