// The compact form's raster content, inside the EPS writer: the image
// dictionary and its data through the decode filters' encoders; and the
// first look over a colour image that chooses its colour space.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/eps/eps_filters.h>
#include <tavrel/eps/eps_writer.h>

#pragma push_macro("Status")
#undef Status
namespace tavrel {

// Up to COLOURS_MOST distinct colours (0xRRGGBB), each with its index, in a
// table of fixed size: filled by the first look over an image, and then
// asked for each pixel's index.
class ColourSet {
  public:
    static constexpr int COLOURS_MOST = 256;
    ColourSet();
    // The colour's index, the colour added when it is new: -1 when it is new
    // and the set is full.
    int index_adding(std::uint32_t colour);
    // The index of a colour in the set (-1 when it is not).
    int index_of(std::uint32_t colour) const;
    int count() const { return count_; }
    std::uint32_t colour(int index) const { return colours_[index]; }
    // The colours renumbered in ascending order of their value.
    void sort();

  private:
    // A power of two, four times the colours: probes stay short.
    static constexpr int SLOTS = 4 * COLOURS_MOST;
    static int slot_of(std::uint32_t colour);
    int count_ = 0;
    std::uint32_t colours_[COLOURS_MOST] = {};
    std::int16_t slots_[SLOTS];  // an index into colours_, or -1: empty
};

// The colour space of a colour image's compact form.
enum class CompactColours {
    RGB,      // DeviceRGB: three bytes a pixel, as the rows come
    GREY,     // DeviceGray: every pixel has red = green = blue; one byte a pixel
    INDEXED,  // an Indexed space over DeviceRGB: at most 256 colours; one index byte a pixel
};

// A first look over the red, green, blue pixels of an image: whether they
// are all grey, and which colours they have while they are at most
// COLOURS_MOST. Fixed size; no allocation.
struct ColourSurvey {
    bool grey = true;     // every pixel so far has red = green = blue
    bool indexed = true;  // at most COLOURS_MOST colours so far, all in `colours`
    ColourSet colours;
    std::uint32_t last = 0x1000000;  // the pixel before, whose colour is known (none yet)
};
// Looks at `pixels` pixels of red, green, blue bytes: false once nothing is
// left to learn (neither grey nor few colours), so that the look may stop.
bool colour_survey_add(ColourSurvey& survey, const std::uint8_t* rgb, std::int64_t pixels);
// The colour space the survey chooses: GREY when every pixel is, else
// INDEXED for at most COLOURS_MOST colours, else RGB.
CompactColours colour_survey_choice(const ColourSurvey& survey);

// eps_begin_image for a colour image whose compact form takes the colour
// space that a survey of all its pixels chose (eps_raster.cpp); the rows
// still come as red, green, blue. The survey is copied: it need not outlive
// the call. On a writer of the default form the survey is not used.
Status eps_begin_surveyed_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                                const ColourSurvey& survey);

// After "gsave" and the scale: the colour space and the encoders, held in
// writer.image_data (the dictionary follows once the coding is chosen).
// components: 1 (grey) or 3 (colour); a colour image takes the survey's
// colour space when there is one (null: DeviceRGB).
Status eps_begin_compact_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                               int components, const ColourSurvey* survey);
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

// The coding chosen and the blocks it cuts: a snapshot, for any thread
// (the palette is the writer's, unchanged while the image is written). The
// colour space and the rows' sizes are known before the coding is.
struct CompactBlocks {
    CompactCoding coding = CompactCoding::UNDECIDED;
    CompactColours colours = CompactColours::RGB;
    const ColourSet* palette = nullptr;  // INDEXED
    int components = 0;                  // of the data: 1 where reduced
    std::int64_t input_row_bytes = 0;    // a row as handed over
    std::int64_t row_bytes = 0;          // a row of the data (reduced: a byte a pixel)
    std::int64_t stream_row_bytes = 0;   // what a row gives the coder (predicted: one more)
    std::int64_t rows_per_block = 1;
};

// A row as handed over (input_row_bytes) as the data's bytes (row_bytes at
// out): itself, or its pixels' grey bytes or indices. For any thread.
Status eps_compact_take_row(const CompactBlocks& blocks, const std::uint8_t* row,
                            std::uint8_t* out);

// The coded size (*coded) of the image's first bytes in the level's first
// (which 0: ASCII85 alone, Flate) or second coding (1: run length, Flate
// over the predictors), as the writer measures it to choose: for any
// thread. STATUS_IO_FAILED without memory for the coders.
Status eps_compact_trial(int level, int which, const std::uint8_t* bytes, std::size_t size,
                         std::int32_t columns, int components, std::uint64_t* coded);
// The data's first bytes (eps_compact_take_row) on which the coding is
// chosen: how many, before any is written (0 once they are, or with no
// compact image data).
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
// block's rows, each as the data's bytes (eps_compact_take_row). Into `out`, with the Adler-32 of
// the block's coded input at *check (Flate) and `last` for the image's last block. `coder` is open,
// for Flate; any thread may call it.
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
