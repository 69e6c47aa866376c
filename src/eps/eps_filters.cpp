// The decode filters' encoders: ASCII85, run-length and Flate (zlib).
#include <zlib.h>

#include <cstring>
#include <new>

#include <tavrel/base/memory.h>
#include <tavrel/eps/eps_filters.h>

namespace tavrel {

namespace {

// A stage's write as the next stage's output.
template <typename Stage>
ByteOutput output_of(Stage* stage) {
    ByteOutput out;
    out.context = stage;
    // The lambda captures nothing, so it converts to a plain function pointer; the stage travels
    // as the context. That is a bare pointer, so the stage must outlive the output made from it
    // and stay where it is in memory.
    out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
        return static_cast<Stage*>(context)->write(data, size);
    };
    return out;
}

}  // namespace

// ---- Blocks -----------------------------------------------------------------

ByteOutput ByteBuffer::output() {
    ByteOutput out;
    out.context = this;
    out.write = [](void* context, const std::uint8_t* bytes, std::size_t count) {
        ByteBuffer& buffer = *static_cast<ByteBuffer*>(context);
        // The count is compared with the room left rather than added to the size, which could
        // wrap. A write that does not fit is refused whole: nothing is copied and the size stays
        // as it was.
        if (count > buffer.capacity - buffer.size) return STATUS_IO_FAILED;
        if (count > 0) std::memcpy(buffer.data + buffer.size, bytes, count);
        buffer.size += count;
        return STATUS_OK;
    };
    return out;
}

std::int64_t block_rows(std::int64_t stream_row_bytes) {
    // A row as large as the limit, or larger, gets a block of its own. The same test keeps zero
    // and negative sizes from the division, whose result is therefore at least 1.
    if (stream_row_bytes <= 0 || stream_row_bytes >= BLOCK_BYTES_MOST) return 1;
    return BLOCK_BYTES_MOST / stream_row_bytes;
}

std::size_t block_coded_most(std::size_t size) {
    // Run length adds a byte to each 128; deflate's stored blocks 5 to each
    // 16 KiB or so, and the flush a few more.
    return size + size / 64 + 1024;
}

// ---- ASCII85 ----------------------------------------------------------------

void Ascii85Encoder::put(char c) {
    // The line is broken only when another character follows a full one, so no empty line arises.
    // column_ counts the characters since the last line end, a leading blank included.
    if (column_ == ASCII85_LINE_CHARS) {
        text_[used_++] = '\r';
        text_[used_++] = '\n';
        column_ = 0;
    }
    // A '%' at a line's start could be taken for a PostScript comment by software that reads the
    // file by lines. The decoder skips white space, so the blank changes no data.
    if (column_ == 0 && c == '%') {
        text_[used_++] = ' ';
        ++column_;
    }
    text_[used_++] = c;
    ++column_;
}

// Four bytes as one big-endian number in base 85, the most significant digit first. Bytes 0, 0, 0,
// 1 give the value 1 and the text !!!!" with all five digits. With fewer digits the low ones are
// dropped.
void Ascii85Encoder::put_group(const std::uint8_t group[4], int digits) {
    std::uint32_t value = static_cast<std::uint32_t>(group[0]) << 24 |
                          static_cast<std::uint32_t>(group[1]) << 16 |
                          static_cast<std::uint32_t>(group[2]) << 8 | group[3];
    // The short form 'z' stands for four whole zero bytes. A partial group must keep its digits,
    // since their number tells the decoder how many bytes there are: one last zero byte is written
    // as "!!".
    if (value == 0 && digits == 5) {
        put('z');
        return;
    }
    char text[5];
    for (int i = 4; i >= 0; --i) {
        text[i] = static_cast<char>('!' + value % 85);
        value /= 85;
    }
    for (int i = 0; i < digits; ++i) put(text[i]);
}

Status Ascii85Encoder::flush() {
    // A failure is kept in failed_, and later calls then report it without touching the stream
    // again.
    if (used_ > 0 && !failed_ && text_write_bytes(stream_, text_, used_) != STATUS_OK) {
        failed_ = true;
    }
    // Emptied after a failure too, so that used_ cannot run past the text.
    used_ = 0;
    return failed_ ? STATUS_IO_FAILED : STATUS_OK;
}

Status Ascii85Encoder::write(const std::uint8_t* data, std::size_t size) {
    // A group puts at most 5 digits, a blank and a line end.
    constexpr std::size_t GROUP_MOST = 8;
    if (failed_) return STATUS_IO_FAILED;
    std::size_t i = 0;
    // First the group that an earlier call left incomplete. If this data does not complete it
    // either, i reaches size here and both loops below are passed over.
    for (; grouped_ > 0 && i < size; ++i) {
        group_[grouped_++] = data[i];
        if (grouped_ < 4) continue;
        grouped_ = 0;
        put_group(group_, 5);
        if (used_ + GROUP_MOST > sizeof text_ && flush() != STATUS_OK) return STATUS_IO_FAILED;
    }
    // Whole groups; those within a line (not at its start, where a '%'
    // would need a blank) go straight into the text.
    for (; i + 4 <= size; i += 4) {
        std::uint32_t value = static_cast<std::uint32_t>(data[i]) << 24 |
                              static_cast<std::uint32_t>(data[i + 1]) << 16 |
                              static_cast<std::uint32_t>(data[i + 2]) << 8 | data[i + 3];
        // The three cases that put and put_group treat specially are kept out here: the zero
        // group, a line's start and a line break within the group. The text is thus the same by
        // either way, and how the input is split into calls does not show in it.
        if (value != 0 && column_ > 0 && column_ + 5 <= ASCII85_LINE_CHARS) {
            char* text = text_ + used_;
            for (int d = 4; d >= 0; --d) {
                text[d] = static_cast<char>('!' + value % 85);
                value /= 85;
            }
            used_ += 5;
            column_ += 5;
        } else {
            put_group(data + i, 5);
        }
        if (used_ + GROUP_MOST > sizeof text_ && flush() != STATUS_OK) return STATUS_IO_FAILED;
    }
    // At most three bytes remain; they wait in group_ for the next write or for finish.
    for (; i < size; ++i) group_[grouped_++] = data[i];
    return STATUS_OK;
}

Status Ascii85Encoder::finish() {
    if (failed_) return STATUS_IO_FAILED;
    if (grouped_ > 0) {
        std::uint8_t padded[4] = {};
        std::memcpy(padded, group_, static_cast<std::size_t>(grouped_));
        // n bytes left over become n + 1 digits, from a group padded with zeros. A single 0xFF
        // gives 0xFF000000, whose first two base 85 digits are both 81: the text "rr".
        put_group(padded, grouped_ + 1);
        grouped_ = 0;
    }
    // "~>" on one line: a decoder need not take white space between the two.
    if (column_ > ASCII85_LINE_CHARS - 2) {
        text_[used_++] = '\r';
        text_[used_++] = '\n';
        column_ = 0;
    }
    // At least two columns are free at this point, so put breaks no line between the two
    // characters.
    put('~');
    put('>');
    text_[used_++] = '\r';
    text_[used_++] = '\n';
    column_ = 0;
    return flush();
}

ByteOutput Ascii85Encoder::output() {
    return output_of(this);
}

// ---- Run length -------------------------------------------------------------

namespace {
// The limit for a repeat and for a literal alike. Literal lengths 1 to 128 are coded as 0 to 127
// and repeats of 2 to 128 as 255 down to 129, which leaves 128 free to mark the end.
constexpr int RUN_MOST = 128;
constexpr std::uint8_t RUN_LENGTH_END = 128;
}  // namespace

Status RunLengthEncoder::put(const std::uint8_t* data, std::size_t size) {
    // Pieces gather in pending_ and are handed on when the next would not fit. A piece must fit
    // the empty buffer, as the copy below has no further check; the largest one put here is a full
    // literal of 128 bytes.
    if (pending_used_ + size > sizeof pending_) {
        if (out_.write(out_.context, pending_, pending_used_) != STATUS_OK) {
            failed_ = true;
            return STATUS_IO_FAILED;
        }
        pending_used_ = 0;
    }
    std::memcpy(pending_ + pending_used_, data, size);
    pending_used_ += size;
    return STATUS_OK;
}

Status RunLengthEncoder::flush_literal() {
    if (literal_count_ == 0) return STATUS_OK;
    // The length byte is one less than the count: five literal bytes are written as 4 and then the
    // bytes. It is taken before the count is cleared, and gives the size again for the second put.
    std::uint8_t length = static_cast<std::uint8_t>(literal_count_ - 1);
    literal_count_ = 0;
    if (put(&length, 1) != STATUS_OK) return STATUS_IO_FAILED;
    return put(literal_, static_cast<std::size_t>(length) + 1);
}

// The run held, as a repeat or into the literal bytes.
Status RunLengthEncoder::end_run() {
    int count = run_count_;
    run_count_ = 0;
    // Three equal bytes are worth a repeat even when they cut a literal. Two are not: "abbc" as
    // one literal takes 5 bytes, but 6 as literal, repeat, literal. With no literal open, a pair
    // as a repeat costs only its own 2 bytes.
    if (count >= 3 || (count == 2 && literal_count_ == 0)) {
        if (flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
        // A run of 3 gives the length byte 254, and one of 128 gives 129. The literal bytes before
        // the run had to go out first to keep the order.
        std::uint8_t repeat[2] = {static_cast<std::uint8_t>(257 - count), run_byte_};
        return put(repeat, 2);
    }
    for (int i = 0; i < count; ++i) {
        literal_[literal_count_++] = run_byte_;
        // Tested after each byte, since a pair can straddle a full literal: with 127 held, the
        // first byte fills and sends it and the second begins the next.
        if (literal_count_ == RUN_MOST && flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status RunLengthEncoder::write(const std::uint8_t* data, std::size_t size) {
    if (failed_) return STATUS_IO_FAILED;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t byte = data[i];
        // The run stays open between calls, so a run split over two writes is coded as one. 300
        // equal bytes become runs of 128, 128 and 44.
        if (run_count_ > 0 && byte == run_byte_ && run_count_ < RUN_MOST) {
            ++run_count_;
            continue;
        }
        if (run_count_ > 0 && end_run() != STATUS_OK) return STATUS_IO_FAILED;
        run_byte_ = byte;
        run_count_ = 1;
    }
    return STATUS_OK;
}

// Sends on all that is held but no end marker. Nothing carries over to the next block, so each
// block's bytes depend on its own data alone and coded blocks can be joined end to end.
Status RunLengthEncoder::end_block() {
    if (failed_) return STATUS_IO_FAILED;
    if (run_count_ > 0 && end_run() != STATUS_OK) return STATUS_IO_FAILED;
    if (flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
    if (pending_used_ > 0 && out_.write(out_.context, pending_, pending_used_) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    pending_used_ = 0;
    return STATUS_OK;
}

Status RunLengthEncoder::finish() {
    if (failed_) return STATUS_IO_FAILED;
    if (run_count_ > 0 && end_run() != STATUS_OK) return STATUS_IO_FAILED;
    if (flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
    if (put(&RUN_LENGTH_END, 1) != STATUS_OK) return STATUS_IO_FAILED;
    // The pending buffer holds at least the end marker here, so there is something to write even
    // for empty input.
    if (out_.write(out_.context, pending_, pending_used_) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    pending_used_ = 0;
    return STATUS_OK;
}

Status run_length_block(const std::uint8_t* data, std::size_t size, ByteOutput out) {
    // A fresh coder, ended as RunLengthBlocks ends its own at each block, so a block coded apart
    // has the same bytes as one coded in sequence. On failure the output may already hold part of
    // the block.
    RunLengthEncoder coder(out);
    if (coder.write(data, size) != STATUS_OK) return STATUS_IO_FAILED;
    return coder.end_block();
}

Status RunLengthBlocks::write(const std::uint8_t* data, std::size_t size) {
    // Rows can be followed by blocks coded elsewhere, but not the other way round: after the first
    // put_block, write is refused.
    if (failed_ || put_ || block_bytes_ == 0) return STATUS_IO_FAILED;
    while (size > 0) {
        // The data is cut where the block ends, whatever the sizes of the calls: with blocks of
        // 100 bytes and 70 held, a write of 50 gives 30 to this block and 20 to the next.
        std::size_t part = block_bytes_ - in_block_ < size ? block_bytes_ - in_block_ : size;
        if (coder_.write(data, part) != STATUS_OK) {
            failed_ = true;
            return STATUS_IO_FAILED;
        }
        in_block_ += part;
        data += part;
        size -= part;
        if (in_block_ == block_bytes_) {
            if (coder_.end_block() != STATUS_OK) {
                failed_ = true;
                return STATUS_IO_FAILED;
            }
            in_block_ = 0;
        }
    }
    return STATUS_OK;
}

Status RunLengthBlocks::put_block(const std::uint8_t* coded, std::size_t size) {
    // Only at a block's end does the coder hold no bytes that belong before the coded ones.
    if (failed_ || in_block_ != 0) return STATUS_IO_FAILED;
    put_ = true;
    if (size > 0 && out_.write(out_.context, coded, size) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status RunLengthBlocks::finish() {
    if (failed_) return STATUS_IO_FAILED;
    // The coder holds nothing past a block's end; its finish adds the end.
    if (coder_.finish() != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

// ---- PNG predictors -----------------------------------------------------------

namespace {

std::uint8_t paeth(int left, int above, int corner) {
    int estimate = left + above - corner;
    int to_left = estimate > left ? estimate - left : left - estimate;
    int to_above = estimate > above ? estimate - above : above - estimate;
    int to_corner = estimate > corner ? estimate - corner : corner - estimate;
    // The order of the tests settles ties: left, then above, then corner. The decoder repeats this
    // choice, so another order would give wrong pixels. For left 50, above 60 and corner 50 the
    // estimate is 60, and above is taken.
    if (to_left <= to_above && to_left <= to_corner) return static_cast<std::uint8_t>(left);
    if (to_above <= to_corner) return static_cast<std::uint8_t>(above);
    return static_cast<std::uint8_t>(corner);
}

// The row's byte i less its prediction by filter F.
template <int F>
inline std::uint8_t filtered(const std::uint8_t* row, const std::uint8_t* above, std::size_t i,
                             std::size_t step) {
    // The byte of the same component in the pixel to the left, step bytes back; the row's first
    // pixel has none and counts it as 0.
    int left = i >= step ? row[i - step] : 0;
    int up = above[i];
    int predicted = 0;
    if constexpr (F == 1) predicted = left;
    if constexpr (F == 2) predicted = up;
    // The sum is formed as int, so it does not wrap at 256 before it is halved.
    if constexpr (F == 3) predicted = (left + up) / 2;
    if constexpr (F == 4) predicted = paeth(left, up, i >= step ? above[i - step] : 0);
    // The difference is kept modulo 256: 3 less a prediction of 5 is stored as 254, and the
    // decoder's addition wraps back to 3.
    return static_cast<std::uint8_t>(row[i] - predicted);
}

// The magnitude of the row under filter F, read as signed bytes; counting
// stops once it reaches `enough`.
template <int F>
std::uint64_t magnitude(const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                        std::size_t step, std::uint64_t enough) {
    std::uint64_t sum = 0;
    // A sum that stops early is already at least `enough`, so it cannot win the comparison in
    // png_predict_row, and its exact value does not matter.
    for (std::size_t i = 0; i < size && sum < enough; ++i) {
        int value = static_cast<std::int8_t>(filtered<F>(row, above, i, step));
        sum += static_cast<std::uint64_t>(value < 0 ? -value : value);
    }
    return sum;
}

template <int F>
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                std::size_t step, std::uint8_t* out) {
    for (std::size_t i = 0; i < size; ++i) out[i] = filtered<F>(row, above, i, step);
}

}  // namespace

PngPredictor::~PngPredictor() {
    memory_release(row_);
    memory_release(above_);
    memory_release(coded_);
}

Status PngPredictor::open(std::size_t row_bytes, int bytes_per_pixel) {
    if (row_ != nullptr || row_bytes == 0 || bytes_per_pixel <= 0) return STATUS_IO_FAILED;
    row_ = static_cast<std::uint8_t*>(memory_allocate(row_bytes));
    above_ = static_cast<std::uint8_t*>(memory_allocate(row_bytes));
    // One byte more than the row, for the filter's number in front.
    coded_ = static_cast<std::uint8_t*>(memory_allocate(row_bytes + 1));
    if (row_ == nullptr || above_ == nullptr || coded_ == nullptr) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    // The first row has none above it; the predictors take that row as zeros.
    std::memset(above_, 0, row_bytes);
    row_bytes_ = row_bytes;
    step_ = static_cast<std::size_t>(bytes_per_pixel);
    return STATUS_OK;
}

// Tries the five PNG filters and keeps the one with the smallest sum of magnitudes, a common
// measure of how well a row will deflate. `out` needs row_bytes + 1 bytes. The result depends on
// the two rows alone.
void png_predict_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                     std::size_t bytes_per_pixel, std::uint8_t* out) {
    using Magnitude = std::uint64_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                        std::size_t, std::uint64_t);
    using Filter =
        void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
    static constexpr Magnitude MAGNITUDES[5] = {magnitude<0>, magnitude<1>, magnitude<2>,
                                                magnitude<3>, magnitude<4>};
    static constexpr Filter FILTERS[5] = {filter_row<0>, filter_row<1>, filter_row<2>,
                                          filter_row<3>, filter_row<4>};
    int best = 0;
    // The highest value as the start, so filter 0 is summed in full and later ones only until they
    // reach the best so far.
    std::uint64_t best_sum = UINT64_MAX;
    for (int filter = 0; filter <= 4; ++filter) {
        std::uint64_t sum = MAGNITUDES[filter](row, above, row_bytes, bytes_per_pixel, best_sum);
        // On equal sums the lower filter stays: a row of zeros under a row of zeros keeps filter
        // 0.
        if (sum < best_sum) {
            best_sum = sum;
            best = filter;
        }
    }
    out[0] = static_cast<std::uint8_t>(best);
    FILTERS[best](row, above, row_bytes, bytes_per_pixel, out + 1);
}

Status PngPredictor::end_row() {
    png_predict_row(row_, above_, row_bytes_, step_, coded_);
    // The two buffers change places instead of being copied: the finished row becomes the one
    // above, and the old one is overwritten by the next row. This has to follow the prediction,
    // which reads both.
    std::uint8_t* kept = above_;
    above_ = row_;
    row_ = kept;
    filled_ = 0;
    if (out_.write(out_.context, coded_, row_bytes_ + 1) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status PngPredictor::write(const std::uint8_t* data, std::size_t size) {
    if (failed_ || row_ == nullptr) return STATUS_IO_FAILED;
    while (size > 0) {
        std::size_t part = row_bytes_ - filled_ < size ? row_bytes_ - filled_ : size;
        std::memcpy(row_ + filled_, data, part);
        filled_ += part;
        data += part;
        size -= part;
        // Rows are coded whole. Bytes that do not fill a row wait in row_ for the next write.
        if (filled_ == row_bytes_ && end_row() != STATUS_OK) return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

ByteOutput PngPredictor::output() {
    return output_of(this);
}

// ---- Flate ------------------------------------------------------------------

FlateEncoder::~FlateEncoder() {
    if (stream_ == nullptr) return;
    z_stream* z = static_cast<z_stream*>(stream_);
    (void)deflateEnd(z);
    delete z;
}

Status FlateEncoder::open() {
    if (stream_ != nullptr) return STATUS_IO_FAILED;
    // The zeroed structure makes zlib use its own allocation functions. zlib's state also points
    // back to this structure, so it has to keep its address until deflateEnd.
    z_stream* z = new (std::nothrow) z_stream{};
    if (z == nullptr) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    // zlib's own defaults for the window and memory: a zlib stream as
    // FlateDecode reads it.
    if (deflateInit(z, FLATE_LEVEL) != Z_OK) {
        delete z;
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    stream_ = z;
    return STATUS_OK;
}

Status FlateEncoder::run(const std::uint8_t* data, std::size_t size, int flush) {
    if (failed_ || stream_ == nullptr) return STATUS_IO_FAILED;
    z_stream* z = static_cast<z_stream*>(stream_);
    // zlib counts in unsigned int: a larger block goes in parts.
    constexpr std::size_t PART_MOST = 1u << 30;
    // The body runs once even for size 0: finish comes here without data and still needs its
    // Z_FINISH call.
    do {
        std::size_t part = size < PART_MOST ? size : PART_MOST;
        // The caller's flush goes with the last part only; 2.5 GiB goes as 1, 1 and 0.5 GiB, the
        // first two with Z_NO_FLUSH.
        int part_flush = part == size ? flush : Z_NO_FLUSH;
        z->next_in = const_cast<Bytef*>(data);
        z->avail_in = static_cast<uInt>(part);
        int result = Z_OK;
        do {
            z->next_out = buffer_;
            z->avail_out = sizeof buffer_;
            result = deflate(z, part_flush);
            // Z_BUF_ERROR is let through: it means only that no progress was possible, as when the
            // call before filled the buffer exactly and left nothing to do.
            if (result == Z_STREAM_ERROR) {
                failed_ = true;
                return STATUS_IO_FAILED;
            }
            std::size_t made = sizeof buffer_ - z->avail_out;
            if (made > 0 && out_.write(out_.context, buffer_, made) != STATUS_OK) {
                failed_ = true;
                return STATUS_IO_FAILED;
            }
        } while (z->avail_out == 0 || (part_flush == Z_FINISH && result != Z_STREAM_END));
        data += part;
        size -= part;
    } while (size > 0);
    return STATUS_OK;
}

Status FlateEncoder::write(const std::uint8_t* data, std::size_t size) {
    // An empty write only tells whether the encoder can still be used; zlib is not called.
    if (size == 0) return failed_ || stream_ == nullptr ? STATUS_IO_FAILED : STATUS_OK;
    return run(data, size, Z_NO_FLUSH);
}

Status FlateEncoder::finish() {
    return run(nullptr, 0, Z_FINISH);
}

ByteOutput FlateEncoder::output() {
    return output_of(this);
}

FlateBlockCoder::~FlateBlockCoder() {
    if (stream_ == nullptr) return;
    z_stream* z = static_cast<z_stream*>(stream_);
    (void)deflateEnd(z);
    delete z;
}

Status FlateBlockCoder::open() {
    if (stream_ != nullptr) return STATUS_IO_FAILED;
    z_stream* z = new (std::nothrow) z_stream{};
    if (z == nullptr) return STATUS_IO_FAILED;
    // Raw deflate data (no zlib header of its own), zlib's default window
    // and memory: the blocks sit in one zlib stream that FlateDecode reads.
    if (deflateInit2(z, FLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        return STATUS_IO_FAILED;
    }
    stream_ = z;
    return STATUS_OK;
}

Status FlateBlockCoder::code(const std::uint8_t* dictionary, std::size_t dictionary_size,
                             const std::uint8_t* data, std::size_t size, bool last,
                             ByteOutput out) {
    // Sizes past the limit are refused, not split as in FlateEncoder::run, so the caller has to
    // keep its blocks within 1 GiB.
    if (stream_ == nullptr || dictionary_size > FLATE_WINDOW || size > (1u << 30)) {
        return STATUS_IO_FAILED;
    }
    z_stream* z = static_cast<z_stream*>(stream_);
    // Each block from zlib's first state: its bytes depend on it and its
    // dictionary alone.
    if (deflateReset(z) != Z_OK) return STATUS_IO_FAILED;
    // The dictionary is the data just before the block. Raw deflate does not record it: matches
    // may reach back into it because the decoder has by then produced those same bytes. The blocks
    // must therefore be written in order.
    if (dictionary_size > 0 &&
        deflateSetDictionary(z, dictionary, static_cast<uInt>(dictionary_size)) != Z_OK) {
        return STATUS_IO_FAILED;
    }
    // A sync flush ends on a whole byte without marking the end of the data, so another block can
    // follow directly. Z_FINISH sets the final mark and belongs to the image's last block alone.
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    do {
        z->next_out = buffer_;
        z->avail_out = sizeof buffer_;
        result = deflate(z, flush);
        if (result == Z_STREAM_ERROR) return STATUS_IO_FAILED;
        std::size_t made = sizeof buffer_ - z->avail_out;
        if (made > 0 && out.write(out.context, buffer_, made) != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
    } while (z->avail_out == 0 || (last && result != Z_STREAM_END));
    return STATUS_OK;
}

std::uint32_t flate_check(const std::uint8_t* data, std::size_t size) {
    // An Adler-32 begins at 1, which is thus the check of no data.
    uLong check = adler32(1L, Z_NULL, 0);
    // zlib counts in unsigned int.
    constexpr std::size_t PART_MOST = 1u << 30;
    while (size > 0) {
        std::size_t part = size < PART_MOST ? size : PART_MOST;
        check = adler32(check, data, static_cast<uInt>(part));
        data += part;
        size -= part;
    }
    return static_cast<std::uint32_t>(check);
}

// The check of two stretches joined, without their bytes. The second's size is needed because the
// first's low sum counts once more for each byte after it. Joining "a" (0x00620062) and "b"
// (0x00630063) with size 1 gives 0x012600C4, the check of "ab".
std::uint32_t flate_check_combine(std::uint32_t first, std::uint32_t second,
                                  std::uint64_t second_size) {
    return static_cast<std::uint32_t>(
        adler32_combine(first, second, static_cast<z_off_t>(second_size)));
}

FlateBlocks::~FlateBlocks() {
    memory_release(buffer_);
}

Status FlateBlocks::open(std::size_t block_bytes) {
    if (buffer_ != nullptr || block_bytes == 0) return STATUS_IO_FAILED;
    // One buffer for both: up to FLATE_WINDOW bytes of earlier data, and directly behind them the
    // block being filled.
    buffer_ = static_cast<std::uint8_t*>(memory_allocate(FLATE_WINDOW + block_bytes));
    if (buffer_ == nullptr || coder_.open() != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    block_bytes_ = block_bytes;
    return STATUS_OK;
}

Status FlateBlocks::header() {
    // Both routes, rows coded here and blocks put, come through this before their first bytes, so
    // the header goes out once whichever is first.
    if (started_) return STATUS_OK;
    started_ = true;
    // CMF 0x78: deflate, a 32 KiB window; FLG 0x9C: the level's group
    // (2, zlib's default), no dictionary, the check bits: as zlib writes it.
    static constexpr std::uint8_t HEADER[2] = {0x78, 0x9C};
    return out_.write(out_.context, HEADER, 2);
}

// The block held, its window kept for the next.
Status FlateBlocks::code_held(bool last) {
    if (header() != STATUS_OK) return STATUS_IO_FAILED;
    const std::uint8_t* block = buffer_ + window_;
    if (coder_.code(buffer_, window_, block, filled_, last, out_) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    // The check covers the bytes before compression, and has to be taken before the move below
    // overwrites them.
    check_ = flate_check_combine(check_, flate_check(block, filled_), filled_);
    std::size_t all = window_ + filled_;
    std::size_t kept = all < FLATE_WINDOW ? all : FLATE_WINDOW;
    // The last bytes of window and block together become the next window; the ranges can overlap,
    // hence memmove. While less than a full window has been seen, all of it is kept and window_
    // grows.
    std::memmove(buffer_, buffer_ + all - kept, kept);
    window_ = kept;
    filled_ = 0;
    ended_ = last;
    return STATUS_OK;
}

Status FlateBlocks::write(const std::uint8_t* data, std::size_t size) {
    if (failed_ || put_ || ended_ || buffer_ == nullptr) return STATUS_IO_FAILED;
    while (size > 0) {
        // A whole block is coded once more follows: the last is finished.
        if (filled_ == block_bytes_ && code_held(false) != STATUS_OK) {
            failed_ = true;
            return STATUS_IO_FAILED;
        }
        std::size_t part = block_bytes_ - filled_ < size ? block_bytes_ - filled_ : size;
        // window_ can have changed in code_held just above, so the place is worked out anew for
        // each part.
        std::memcpy(buffer_ + window_ + filled_, data, part);
        filled_ += part;
        data += part;
        size -= part;
    }
    return STATUS_OK;
}

Status FlateBlocks::put_block(const std::uint8_t* coded, std::size_t size, std::uint64_t input_size,
                              std::uint32_t check, bool last) {
    // write leaves a full block uncoded until more follows, so a held block is accepted here if it
    // is whole; a partly filled one is not at a block's end.
    if (failed_ || ended_ || buffer_ == nullptr || (filled_ != 0 && filled_ != block_bytes_)) {
        return STATUS_IO_FAILED;
    }
    // The order matters: the held block goes out first, as one that is not the last, then the
    // header if nothing has yet written it, then the coded bytes.
    if ((filled_ != 0 && code_held(false) != STATUS_OK) || header() != STATUS_OK ||
        (size > 0 && out_.write(out_.context, coded, size) != STATUS_OK)) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    // From here on the window lacks the data of the block put, so it could no longer serve as a
    // dictionary; write refuses further rows.
    put_ = true;
    ended_ = last;
    check_ = flate_check_combine(check_, check, input_size);
    return STATUS_OK;
}

Status FlateBlocks::finish() {
    if (failed_ || buffer_ == nullptr) return STATUS_IO_FAILED;
    // If a block marked last was put, only the trailer is missing. Otherwise the held bytes are
    // coded as the last block, even when there are none, which still makes a complete stream.
    // Blocks put without a last one fail, since nothing has ended the deflate data.
    if (!ended_ && (put_ || code_held(true) != STATUS_OK)) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    // The zlib format stores the Adler-32 with its most significant byte first.
    std::uint8_t trailer[4] = {
        static_cast<std::uint8_t>(check_ >> 24), static_cast<std::uint8_t>(check_ >> 16),
        static_cast<std::uint8_t>(check_ >> 8), static_cast<std::uint8_t>(check_)};
    if (out_.write(out_.context, trailer, 4) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

ByteOutput FlateBlocks::output() {
    return output_of(this);
}

const char* flate_version() {
    // The version of the zlib library in use at run time, which can differ from the header's
    // ZLIB_VERSION.
    return zlibVersion();
}

}  // namespace tavrel
