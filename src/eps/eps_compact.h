// The compact form's raster content, inside the EPS writer: the image
// dictionary and its data through the decode filters' encoders.
#pragma once

#include <cstdint>

#include <tavrel/eps/eps_filters.h>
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

// ---- Blocks made on other threads ------------------------------------------
//
// Once the coding is chosen, the image's rows fall into blocks (eps_filters.h)
// that any thread codes with eps_compact_code_block, from the block's rows
// and the rows before it that its coding needs; the writer's thread then
// writes them in order with eps_write_compact_block, in place of the rows.

enum class CompactCoding { UNDECIDED, PLAIN, RUN_LENGTH, FLATE, FLATE_PREDICTED };

// The coding chosen and the blocks it cuts: a snapshot, for any thread.
struct CompactBlocks {
    CompactCoding coding = CompactCoding::UNDECIDED;
    int components = 0;
    std::int64_t row_bytes = 0;         // an image row's bytes
    std::int64_t stream_row_bytes = 0;  // what a row gives the coder (predicted: one more)
    std::int64_t rows_per_block = 1;
};

// The coded size (*coded) of the image's first bytes in the level's first
// (which 0: ASCII85 alone, Flate) or second coding (1: run length, Flate
// over the predictors), as the writer measures it to choose: for any
// thread. STATUS_IO_FAILED without memory for the coders.
Status eps_compact_trial(int level, int which, const std::uint8_t* bytes, std::size_t size,
                         std::int32_t columns, int components, std::uint64_t* coded);
// The image's first bytes on which the coding is chosen: how many, before
// any is written (0 once they are, or with no compact image data).
std::int64_t eps_compact_first_bytes(const EpsWriter& writer);
// Chooses the coding from the first bytes' two sizes measured elsewhere
// (eps_compact_trial), before any byte is written, and writes the
// dictionary; the image then comes in blocks alone.
Status eps_compact_choose(EpsWriter& writer, std::uint64_t first, std::uint64_t second);

// The writer's coding (UNDECIDED while the first bytes are held, and for a
// writer with no compact image data).
CompactBlocks eps_compact_blocks(const EpsWriter& writer);
// The rows before the block that starts at row `first` that its coding needs.
std::int64_t eps_compact_context_rows(const CompactBlocks& blocks, std::int64_t first);
// The scratch eps_compact_code_block needs for `rows` rows (context and block).
std::size_t eps_compact_scratch_bytes(const CompactBlocks& blocks, std::int64_t rows);

// The block of `count` rows from row `first` on, coded as the writer codes
// it: `rows` holds the context rows (eps_compact_context_rows) and then the
// block's rows, whole image rows. Into `out`, with the Adler-32 of the
// block's coded input at *check (Flate) and `last` for the image's last
// block. `coder` is open, for Flate; any thread may call it.
Status eps_compact_code_block(const CompactBlocks& blocks, FlateBlockCoder* coder,
                              const std::uint8_t* rows, std::int64_t first, std::int64_t count,
                              bool last, std::uint8_t* scratch, ByteBuffer& out,
                              std::uint32_t* check);

// A block made by eps_compact_code_block, in its place: the writer's rows so
// far end on a block's end.
struct CompactBlock {
    const std::uint8_t* coded = nullptr;
    std::size_t size = 0;
    std::int64_t rows = 0;
    std::uint32_t check = 1;
    bool last = false;
};
Status eps_write_compact_block(EpsWriter& writer, const CompactBlock& block);

}  // namespace tavrel
#pragma pop_macro("Status")
