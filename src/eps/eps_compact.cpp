// The compact form's image: a dictionary, its data coded and then ASCII85,
// in constant memory.
//
// The coding is chosen on the image's first bytes (at most LOOKAHEAD_MOST,
// held until then): Level 2 takes the run-length coding where it makes
// them smaller, and the ASCII85 text alone where it does not (a photo's
// bytes seldom repeat, and every 128 of them would cost one more); Level 3
// takes Flate over the PNG predictors where that is smaller than Flate over
// the bytes as they are (a drawing's flat colours and repeated patterns
// often compress better unpredicted). The dictionary is written then, and
// the held bytes go first through the chosen coders.
//
// The coders cut the rows into blocks (eps_filters.h), which this thread
// codes as its rows arrive, or which other threads code from the rows
// (eps_compact_code_block) and this one then writes in their places.
//
// A colour image that a first look found grey or of few colours (eps_begin_
// surveyed_image) still hands over red, green, blue rows: each pixel is
// turned into its grey byte or its index as it arrives, so a third of the
// bytes are coded. The lookup string of an Indexed space is written in hex
// lines within the DSC line length.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include <tavrel/base/memory.h>
#include <tavrel/eps/eps_compact.h>
#include <tavrel/eps/eps_filters.h>
#include <tavrel/eps/hex_digits.h>

namespace tavrel {

namespace {

constexpr std::int64_t LOOKAHEAD_MOST = 1024 * 1024;

using Coding = CompactCoding;

// A stage's output counted and dropped: what a coding would take.
struct Counter {
    std::uint64_t bytes = 0;
    ByteOutput output() {
        ByteOutput out;
        out.context = this;
        out.write = [](void* context, const std::uint8_t*, std::size_t size) {
            static_cast<Counter*>(context)->bytes += size;
            return STATUS_OK;
        };
        return out;
    }
};

}  // namespace

ColourSet::ColourSet() {
    std::fill(std::begin(slots_), std::end(slots_), static_cast<std::int16_t>(-1));
}

int ColourSet::slot_of(std::uint32_t colour) {
    // Fibonacci hashing: neighbouring colours land far apart.
    return static_cast<int>((colour * 2654435761u) >> 22) & (SLOTS - 1);
}

int ColourSet::index_of(std::uint32_t colour) const {
    for (int slot = slot_of(colour);; slot = (slot + 1) & (SLOTS - 1)) {
        int index = slots_[slot];
        if (index < 0) return -1;
        if (colours_[index] == colour) return index;
    }
}

int ColourSet::index_adding(std::uint32_t colour) {
    int slot = slot_of(colour);
    for (;; slot = (slot + 1) & (SLOTS - 1)) {
        int index = slots_[slot];
        if (index < 0) break;
        if (colours_[index] == colour) return index;
    }
    if (count_ == COLOURS_MOST) return -1;
    colours_[count_] = colour;
    slots_[slot] = static_cast<std::int16_t>(count_);
    return count_++;
}

void ColourSet::sort() {
    std::sort(colours_, colours_ + count_);
    std::fill(std::begin(slots_), std::end(slots_), static_cast<std::int16_t>(-1));
    for (int index = 0; index < count_; ++index) {
        int slot = slot_of(colours_[index]);
        while (slots_[slot] >= 0) slot = (slot + 1) & (SLOTS - 1);
        slots_[slot] = static_cast<std::int16_t>(index);
    }
}

bool colour_survey_add(ColourSurvey& survey, const std::uint8_t* rgb, std::int64_t pixels) {
    for (std::int64_t i = 0; i < pixels && (survey.grey || survey.indexed); ++i, rgb += 3) {
        std::uint32_t colour = static_cast<std::uint32_t>(rgb[0]) << 16 |
                               static_cast<std::uint32_t>(rgb[1]) << 8 | rgb[2];
        if (colour == survey.last) continue;  // a run: nothing new
        survey.last = colour;
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) survey.grey = false;
        if (survey.indexed && survey.colours.index_adding(colour) < 0) survey.indexed = false;
    }
    return survey.grey || survey.indexed;
}

CompactColours colour_survey_choice(const ColourSurvey& survey) {
    if (survey.grey) return CompactColours::GREY;
    return survey.indexed ? CompactColours::INDEXED : CompactColours::RGB;
}

struct EpsImageData {
    explicit EpsImageData(TextStream& stream)
        : ascii85(stream),
          run_length(ascii85.output()),
          flate(ascii85.output()),
          predictor(flate.output()) {}
    ~EpsImageData() { memory_release(held); }
    int level = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    int components = 0;  // bytes a pixel in the data: 1 or 3
    // A colour image's rows in a space of one byte a pixel: each pixel's grey
    // byte or its index in `palette`.
    CompactColours colours = CompactColours::RGB;
    ColourSet palette;
    std::int64_t expected = 0;  // bytes the rows will give, as handed over
    std::int64_t written = 0;   // bytes given so far
    Coding coding = Coding::UNDECIDED;
    std::uint8_t* held = nullptr;  // the first bytes, until the coding is chosen
    std::int64_t held_size = 0;
    std::int64_t held_most = 0;
    CompactBlocks blocks;      // once the coding is chosen
    bool blocks_only = false;  // chosen by eps_compact_choose: no bytes, only blocks
    Ascii85Encoder ascii85;
    RunLengthBlocks run_length;
    FlateBlocks flate;
    PngPredictor predictor;  // before flate
};

namespace {

// The size of the held bytes in each of the level's two codings: false when
// a trial coder has no memory.
bool trial_sizes(const EpsImageData& data, std::uint64_t* first, std::uint64_t* second) {
    std::size_t size = static_cast<std::size_t>(data.held_size);
    return eps_compact_trial(data.level, 0, data.held, size, data.columns, data.components,
                             first) == STATUS_OK &&
           eps_compact_trial(data.level, 1, data.held, size, data.columns, data.components,
                             second) == STATUS_OK;
}

// Chooses the coding by the sizes of the first bytes in the level's two
// codings, and writes the dictionary.
Status decide(EpsWriter& writer, EpsImageData& data, std::uint64_t first, std::uint64_t second) {
    TextStream& out = writer.stream;
    // The second coding (run length, predictors) only where it gains.
    bool second_wins = second < first;
    if (data.level == EPS_LEVEL_2) {
        data.coding = second_wins ? Coding::RUN_LENGTH : Coding::PLAIN;
    } else {
        data.coding = second_wins ? Coding::FLATE_PREDICTED : Coding::FLATE;
    }
    CompactBlocks& blocks = data.blocks;
    blocks.coding = data.coding;
    blocks.stream_row_bytes = blocks.row_bytes + (data.coding == Coding::FLATE_PREDICTED ? 1 : 0);
    blocks.rows_per_block = block_rows(blocks.stream_row_bytes);
    std::size_t block_bytes =
        static_cast<std::size_t>(blocks.rows_per_block * blocks.stream_row_bytes);
    if (data.coding == Coding::RUN_LENGTH) data.run_length.open(block_bytes);
    if (data.level == EPS_LEVEL_3 && data.flate.open(block_bytes) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    if (data.coding == Coding::FLATE_PREDICTED &&
        data.predictor.open(static_cast<std::size_t>(blocks.row_bytes), data.components) !=
            STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    int written = 0;
    switch (data.coding) {
        case Coding::PLAIN:
            written = text_printf(out, "/data source def\n");
            break;
        case Coding::RUN_LENGTH:
            written = text_printf(out, "/data source /RunLengthDecode filter def\n");
            break;
        case Coding::FLATE:
            written = text_printf(out, "/data source /FlateDecode filter def\n");
            break;
        default:
            written = text_printf(out,
                                  "/data source << /Predictor 15 /Colors %d /BitsPerComponent 8 "
                                  "/Columns %d >> /FlateDecode filter def\n",
                                  data.components, data.columns);
            break;
    }
    const char* decode = data.colours == CompactColours::INDEXED ? "[0 255]"
                         : data.components == 1                  ? "[0 1]"
                                                                 : "[0 1 0 1 0 1]";
    if (written < 0 || text_printf(out,
                                   "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent 8\n"
                                   "/Decode %s /ImageMatrix [%d 0 0 %d 0 0] /DataSource data >>\n"
                                   "image\n",
                                   data.columns, data.rows, decode, data.columns, data.rows) < 0) {
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status code(EpsImageData& data, const std::uint8_t* bytes, std::size_t size) {
    switch (data.coding) {
        case Coding::PLAIN:
            return data.ascii85.write(bytes, size);
        case Coding::RUN_LENGTH:
            return data.run_length.write(bytes, size);
        case Coding::FLATE:
            return data.flate.write(bytes, size);
        case Coding::FLATE_PREDICTED:
            return data.predictor.write(bytes, size);
        default:
            return STATUS_IO_FAILED;
    }
}

// Decides on what is held and codes it.
Status decide_and_code_held(EpsWriter& writer, EpsImageData& data) {
    std::uint64_t first = 0, second = 0;
    if (!trial_sizes(data, &first, &second) || decide(writer, data, first, second) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    Status status = code(data, data.held, static_cast<std::size_t>(data.held_size));
    memory_release(data.held);
    data.held = nullptr;
    data.held_size = 0;
    return status;
}

}  // namespace

void eps_release_image_data(EpsWriter& writer) {
    delete writer.image_data;
    writer.image_data = nullptr;
}

namespace {

// The colour space line: an Indexed space's lookup string in hex lines of
// INDEX_LINE_COLOURS colours.
Status write_colour_space(TextStream& out, const EpsImageData* data, int components) {
    if (data == nullptr || data->colours == CompactColours::RGB) {
        const char* space = components == 1 ? "/DeviceGray" : "/DeviceRGB";
        return text_printf(out, "%s setcolorspace\n", space) < 0 ? STATUS_IO_FAILED : STATUS_OK;
    }
    if (data->colours == CompactColours::GREY) {
        return text_printf(out, "/DeviceGray setcolorspace\n") < 0 ? STATUS_IO_FAILED : STATUS_OK;
    }
    constexpr int INDEX_LINE_COLOURS = 32;  // 192 digits a line
    const ColourSet& palette = data->palette;
    if (text_printf(out, "[/Indexed /DeviceRGB %d <\n", palette.count() - 1) < 0) {
        return STATUS_IO_FAILED;
    }
    for (int first = 0; first < palette.count(); first += INDEX_LINE_COLOURS) {
        char line[INDEX_LINE_COLOURS * 6 + 2];
        int length = 0;
        for (int index = first; index < palette.count() && index < first + INDEX_LINE_COLOURS;
             ++index) {
            std::uint32_t colour = palette.colour(index);
            for (int shift = 16; shift >= 0; shift -= 8) {
                std::memcpy(line + length, HEX_PAIRS.digits[colour >> shift & 0xFF], 2);
                length += 2;
            }
        }
        line[length++] = '\r';
        line[length++] = '\n';
        if (text_write_bytes(out, line, static_cast<std::size_t>(length)) != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
    }
    return text_printf(out, ">] setcolorspace\n") < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

}  // namespace

Status eps_begin_compact_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                               int components, const ColourSurvey* survey) {
    TextStream& out = writer.stream;
    if (writer.image_data != nullptr) return STATUS_IO_FAILED;  // one image at a time
    // Nothing to paint: no dictionary, and the colour space as the rows say.
    if (columns == 0 || rows == 0) return write_colour_space(out, nullptr, components);
    EpsImageData* data = new (std::nothrow) EpsImageData(out);
    if (data == nullptr) return STATUS_IO_FAILED;
    data->level = writer.level;
    data->columns = columns;
    data->rows = rows;
    data->components = components;
    data->expected = static_cast<std::int64_t>(columns) * rows * components;
    if (components == 3 && survey != nullptr) {
        data->colours = colour_survey_choice(*survey);
        if (data->colours != CompactColours::RGB) data->components = 1;
        if (data->colours == CompactColours::INDEXED) {
            data->palette = survey->colours;
            // Sorted: neighbouring indices are near colours, and the bytes do
            // not depend on the order in which the colours were met.
            data->palette.sort();
        }
    }
    std::int64_t data_bytes = static_cast<std::int64_t>(columns) * rows * data->components;
    data->held_most = data_bytes < LOOKAHEAD_MOST ? data_bytes : LOOKAHEAD_MOST;
    // The blocks' geometry, known before the coding is.
    data->blocks.colours = data->colours;
    data->blocks.palette = &data->palette;
    data->blocks.components = data->components;
    data->blocks.row_bytes = static_cast<std::int64_t>(columns) * data->components;
    data->blocks.input_row_bytes = static_cast<std::int64_t>(columns) * components;
    data->held =
        static_cast<std::uint8_t*>(memory_allocate(static_cast<std::size_t>(data->held_most)));
    if (data->held == nullptr) {
        delete data;
        return STATUS_IO_FAILED;
    }
    writer.image_data = data;
    if (write_colour_space(out, data, components) != STATUS_OK ||
        text_printf(out, "2 dict begin\n/source currentfile /ASCII85Decode filter def\n") < 0) {
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

namespace {

// Bytes of the data (one a pixel, or as handed over) into the coding, held
// until it is chosen.
Status take_bytes(EpsWriter& writer, EpsImageData* data, const std::uint8_t* bytes,
                  std::int64_t count) {
    if (data->coding == Coding::UNDECIDED) {
        std::int64_t part = data->held_most - data->held_size;
        if (part > count) part = count;
        std::memcpy(data->held + data->held_size, bytes, static_cast<std::size_t>(part));
        data->held_size += part;
        bytes += part;
        count -= part;
        if (data->held_size < data->held_most) return STATUS_OK;
        if (decide_and_code_held(writer, *data) != STATUS_OK) return STATUS_IO_FAILED;
        if (count == 0) return STATUS_OK;
    }
    return code(*data, bytes, static_cast<std::size_t>(count));
}

// Red, green, blue pixels as grey bytes or indices at out; false for a
// colour not in the palette.
bool reduce_pixels(CompactColours colours, const ColourSet& palette, const std::uint8_t* rgb,
                   std::int64_t pixels, std::uint8_t* out) {
    if (colours == CompactColours::GREY) {
        for (std::int64_t i = 0; i < pixels; ++i) out[i] = rgb[3 * i];
        return true;
    }
    std::uint32_t last = 0x1000000;
    int index = 0;
    for (std::int64_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgb + 3 * i;
        std::uint32_t colour =
            static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        if (colour != last) {
            index = palette.index_of(colour);
            // A colour the survey did not see: these are not its rows.
            if (index < 0) return false;
            last = colour;
        }
        out[i] = static_cast<std::uint8_t>(index);
    }
    return true;
}

// Red, green, blue pixels as grey bytes or indices, a block at a time.
Status take_reduced(EpsWriter& writer, EpsImageData* data, const std::uint8_t* rgb,
                    std::int64_t pixels) {
    constexpr std::int64_t BLOCK = 4096;
    std::uint8_t block[BLOCK];
    while (pixels > 0) {
        std::int64_t part = pixels < BLOCK ? pixels : BLOCK;
        if (!reduce_pixels(data->colours, data->palette, rgb, part, block) ||
            take_bytes(writer, data, block, part) != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
        rgb += 3 * part;
        pixels -= part;
    }
    return STATUS_OK;
}

}  // namespace

Status eps_write_compact_bytes(EpsWriter& writer, const std::uint8_t* bytes, std::int64_t count) {
    EpsImageData* data = writer.image_data;
    if (count == 0) return text_status(writer.stream);
    // More than the dictionary declared would be read as the program's text.
    if (data == nullptr || data->blocks_only || count < 0 ||
        count > data->expected - data->written) {
        return STATUS_IO_FAILED;
    }
    data->written += count;
    if (data->colours == CompactColours::RGB) return take_bytes(writer, data, bytes, count);
    // Whole pixels only: rows are handed over whole.
    if (count % 3 != 0) return STATUS_IO_FAILED;
    return take_reduced(writer, data, bytes, count / 3);
}

Status eps_compact_trial(int level, int which, const std::uint8_t* bytes, std::size_t size,
                         std::int32_t columns, int components, std::uint64_t* coded) {
    if (level == EPS_LEVEL_2) {
        if (which == 0) {
            *coded = size;
            return STATUS_OK;
        }
        Counter runs;
        RunLengthEncoder coder(runs.output());
        if (coder.write(bytes, size) != STATUS_OK || coder.finish() != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
        *coded = runs.bytes;
        return STATUS_OK;
    }
    Counter counted;
    FlateEncoder flate(counted.output());
    PngPredictor predictor(flate.output());
    if (flate.open() != STATUS_OK) return STATUS_IO_FAILED;
    if (which == 0) {
        if (flate.write(bytes, size) != STATUS_OK) return STATUS_IO_FAILED;
    } else if (predictor.open(
                   static_cast<std::size_t>(columns) * static_cast<std::size_t>(components),
                   components) != STATUS_OK ||
               predictor.write(bytes, size) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    if (flate.finish() != STATUS_OK) return STATUS_IO_FAILED;
    *coded = counted.bytes;
    return STATUS_OK;
}

std::int64_t eps_compact_first_bytes(const EpsWriter& writer) {
    EpsImageData* data = writer.image_data;
    return data == nullptr || data->coding != Coding::UNDECIDED || data->written != 0
               ? 0
               : data->held_most;
}

Status eps_compact_choose(EpsWriter& writer, std::uint64_t first, std::uint64_t second) {
    EpsImageData* data = writer.image_data;
    if (data == nullptr || data->coding != Coding::UNDECIDED || data->written != 0 ||
        text_status(writer.stream) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    memory_release(data->held);
    data->held = nullptr;
    data->blocks_only = true;
    return decide(writer, *data, first, second);
}

CompactBlocks eps_compact_blocks(const EpsWriter& writer) {
    return writer.image_data == nullptr ? CompactBlocks{} : writer.image_data->blocks;
}

Status eps_compact_take_row(const CompactBlocks& blocks, const std::uint8_t* row,
                            std::uint8_t* out) {
    if (blocks.colours == CompactColours::RGB) {
        std::memcpy(out, row, static_cast<std::size_t>(blocks.row_bytes));
        return STATUS_OK;
    }
    if (blocks.palette == nullptr) return STATUS_IO_FAILED;
    return reduce_pixels(blocks.colours, *blocks.palette, row, blocks.row_bytes, out)
               ? STATUS_OK
               : STATUS_IO_FAILED;
}

std::int64_t eps_compact_context_rows(const CompactBlocks& blocks, std::int64_t first) {
    if (blocks.coding != Coding::FLATE && blocks.coding != Coding::FLATE_PREDICTED) return 0;
    // The rows whose coded bytes fill the window; a predicted row needs the
    // row above it too.
    std::int64_t window = static_cast<std::int64_t>(FLATE_WINDOW);
    std::int64_t rows = (window + blocks.stream_row_bytes - 1) / blocks.stream_row_bytes;
    if (blocks.coding == Coding::FLATE_PREDICTED) ++rows;
    return first < rows ? first : rows;
}

std::size_t eps_compact_scratch_bytes(const CompactBlocks& blocks, std::int64_t rows) {
    if (blocks.coding != Coding::FLATE_PREDICTED) return 0;
    // A row of zeros (above the first), then the rows predicted.
    return static_cast<std::size_t>(blocks.row_bytes + rows * blocks.stream_row_bytes);
}

Status eps_compact_code_block(const CompactBlocks& blocks, FlateBlockCoder* coder,
                              const std::uint8_t* rows, std::int64_t first, std::int64_t count,
                              bool last, std::uint8_t* scratch, ByteBuffer& out,
                              std::uint32_t* check) {
    std::int64_t context = eps_compact_context_rows(blocks, first);
    std::size_t row_bytes = static_cast<std::size_t>(blocks.row_bytes);
    const std::uint8_t* block = rows + static_cast<std::size_t>(context) * row_bytes;
    std::size_t size = static_cast<std::size_t>(count) * row_bytes;
    switch (blocks.coding) {
        case Coding::PLAIN:
            return out.output().write(&out, block, size);
        case Coding::RUN_LENGTH:
            return run_length_block(block, size, out.output());
        case Coding::FLATE:
        case Coding::FLATE_PREDICTED:
            if (coder == nullptr) return STATUS_IO_FAILED;
            break;
        default:
            return STATUS_IO_FAILED;
    }
    const std::uint8_t* stream = rows;  // the context's coded input, then the block's
    std::size_t before = static_cast<std::size_t>(context) * row_bytes;
    if (blocks.coding == Coding::FLATE_PREDICTED) {
        // The first context row only lies above the next, unless it is the
        // image's first row, whose row above is zeros.
        std::int64_t from = context == first ? 0 : 1;
        std::uint8_t* zeros = scratch;
        std::uint8_t* predicted = scratch + row_bytes;
        std::memset(zeros, 0, row_bytes);
        std::size_t step = static_cast<std::size_t>(blocks.stream_row_bytes);
        for (std::int64_t r = from; r < context + count; ++r) {
            const std::uint8_t* row = rows + static_cast<std::size_t>(r) * row_bytes;
            const std::uint8_t* above = r == 0 ? zeros : row - row_bytes;
            png_predict_row(row, above, row_bytes, static_cast<std::size_t>(blocks.components),
                            predicted + static_cast<std::size_t>(r - from) * step);
        }
        stream = predicted;
        before = static_cast<std::size_t>(context - from) * step;
        size = static_cast<std::size_t>(count) * step;
    }
    std::size_t window = before < FLATE_WINDOW ? before : FLATE_WINDOW;
    *check = flate_check(stream + before, size);
    return coder->code(stream + before - window, window, stream + before, size, last, out.output());
}

Status eps_write_compact_block(EpsWriter& writer, const CompactBlock& block) {
    EpsImageData* data = writer.image_data;
    if (data == nullptr || data->coding == Coding::UNDECIDED || block.rows <= 0 ||
        text_status(writer.stream) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    const CompactBlocks& blocks = data->blocks;
    // Counted as the rows are handed over (red, green, blue where reduced).
    std::int64_t block_bytes = blocks.rows_per_block * blocks.input_row_bytes;
    std::int64_t bytes = block.rows * blocks.input_row_bytes;
    // In its place: after whole blocks, and no more than the image holds.
    if (data->written % block_bytes != 0 || block.rows > blocks.rows_per_block ||
        bytes > data->expected - data->written ||
        block.last != (bytes == data->expected - data->written)) {
        return STATUS_IO_FAILED;
    }
    data->written += bytes;
    switch (data->coding) {
        case Coding::PLAIN:
            return data->ascii85.write(block.coded, block.size);
        case Coding::RUN_LENGTH:
            return data->run_length.put_block(block.coded, block.size);
        default:
            return data->flate.put_block(block.coded, block.size,
                                         static_cast<std::uint64_t>(block.rows) *
                                             static_cast<std::uint64_t>(blocks.stream_row_bytes),
                                         block.check, block.last);
    }
}

Status eps_end_compact_image(EpsWriter& writer) {
    EpsImageData* data = writer.image_data;
    Status status = STATUS_OK;
    if (data != nullptr) {
        // Fewer bytes than declared would leave the image reading on into the
        // program's text.
        if (data->written != data->expected) status = STATUS_IO_FAILED;
        if (status == STATUS_OK && data->coding == Coding::UNDECIDED) {
            status = decide_and_code_held(writer, *data);
        }
        if (status == STATUS_OK) {
            switch (data->coding) {
                case Coding::RUN_LENGTH:
                    status = data->run_length.finish();
                    break;
                case Coding::FLATE:
                case Coding::FLATE_PREDICTED:
                    // The predictor holds no partial row: the rows are whole.
                    status = data->flate.finish();
                    break;
                default:
                    break;
            }
        }
        if (status == STATUS_OK) status = data->ascii85.finish();
        if (status == STATUS_OK &&
            text_printf(writer.stream, "data flushfile source flushfile\nend\n") < 0) {
            status = STATUS_IO_FAILED;
        }
        eps_release_image_data(writer);
    }
    if (status == STATUS_OK && text_printf(writer.stream, "grestore\n") < 0) {
        status = STATUS_IO_FAILED;
    }
    return status;
}

}  // namespace tavrel
