// The decode filters' encoders: ASCII85, run-length and Flate (zlib).
#include <zlib.h>

#include <cstring>
#include <new>

#include <tavrel/base/memory.h>
#include <tavrel/eps/eps_filters.h>

namespace tavrel {

// ---- ASCII85 ----------------------------------------------------------------

void Ascii85Encoder::put(char c) {
    if (column_ == ASCII85_LINE_CHARS) {
        text_[used_++] = '\r';
        text_[used_++] = '\n';
        column_ = 0;
    }
    if (column_ == 0 && c == '%') {
        text_[used_++] = ' ';
        ++column_;
    }
    text_[used_++] = c;
    ++column_;
}

void Ascii85Encoder::put_group(const std::uint8_t group[4], int digits) {
    std::uint32_t value = static_cast<std::uint32_t>(group[0]) << 24 |
                          static_cast<std::uint32_t>(group[1]) << 16 |
                          static_cast<std::uint32_t>(group[2]) << 8 | group[3];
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
    if (used_ > 0 && !failed_ && text_write_bytes(stream_, text_, used_) != STATUS_OK) {
        failed_ = true;
    }
    used_ = 0;
    return failed_ ? STATUS_IO_FAILED : STATUS_OK;
}

Status Ascii85Encoder::write(const std::uint8_t* data, std::size_t size) {
    // A group puts at most 5 digits, a blank and a line end.
    constexpr std::size_t GROUP_MOST = 8;
    if (failed_) return STATUS_IO_FAILED;
    for (std::size_t i = 0; i < size; ++i) {
        group_[grouped_++] = data[i];
        if (grouped_ < 4) continue;
        grouped_ = 0;
        put_group(group_, 5);
        if (used_ + GROUP_MOST > sizeof text_ && flush() != STATUS_OK) return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status Ascii85Encoder::finish() {
    if (failed_) return STATUS_IO_FAILED;
    if (grouped_ > 0) {
        std::uint8_t padded[4] = {};
        std::memcpy(padded, group_, static_cast<std::size_t>(grouped_));
        put_group(padded, grouped_ + 1);
        grouped_ = 0;
    }
    // "~>" on one line: a decoder need not take white space between the two.
    if (column_ > ASCII85_LINE_CHARS - 2) {
        text_[used_++] = '\r';
        text_[used_++] = '\n';
        column_ = 0;
    }
    put('~');
    put('>');
    text_[used_++] = '\r';
    text_[used_++] = '\n';
    column_ = 0;
    return flush();
}

ByteOutput Ascii85Encoder::output() {
    ByteOutput out;
    out.context = this;
    out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
        return static_cast<Ascii85Encoder*>(context)->write(data, size);
    };
    return out;
}

// ---- Run length -------------------------------------------------------------

namespace {
constexpr int RUN_MOST = 128;
constexpr std::uint8_t RUN_LENGTH_END = 128;
}  // namespace

Status RunLengthEncoder::put(const std::uint8_t* data, std::size_t size) {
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
    std::uint8_t length = static_cast<std::uint8_t>(literal_count_ - 1);
    literal_count_ = 0;
    if (put(&length, 1) != STATUS_OK) return STATUS_IO_FAILED;
    return put(literal_, static_cast<std::size_t>(length) + 1);
}

// The run held, as a repeat or into the literal bytes.
Status RunLengthEncoder::end_run() {
    int count = run_count_;
    run_count_ = 0;
    if (count >= 3 || (count == 2 && literal_count_ == 0)) {
        if (flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
        std::uint8_t repeat[2] = {static_cast<std::uint8_t>(257 - count), run_byte_};
        return put(repeat, 2);
    }
    for (int i = 0; i < count; ++i) {
        literal_[literal_count_++] = run_byte_;
        if (literal_count_ == RUN_MOST && flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status RunLengthEncoder::write(const std::uint8_t* data, std::size_t size) {
    if (failed_) return STATUS_IO_FAILED;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t byte = data[i];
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

Status RunLengthEncoder::finish() {
    if (failed_) return STATUS_IO_FAILED;
    if (run_count_ > 0 && end_run() != STATUS_OK) return STATUS_IO_FAILED;
    if (flush_literal() != STATUS_OK) return STATUS_IO_FAILED;
    if (put(&RUN_LENGTH_END, 1) != STATUS_OK) return STATUS_IO_FAILED;
    if (out_.write(out_.context, pending_, pending_used_) != STATUS_OK) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    pending_used_ = 0;
    return STATUS_OK;
}

// ---- PNG predictors -----------------------------------------------------------

namespace {

std::uint8_t paeth(int left, int above, int corner) {
    int estimate = left + above - corner;
    int to_left = estimate > left ? estimate - left : left - estimate;
    int to_above = estimate > above ? estimate - above : above - estimate;
    int to_corner = estimate > corner ? estimate - corner : corner - estimate;
    if (to_left <= to_above && to_left <= to_corner) return static_cast<std::uint8_t>(left);
    if (to_above <= to_corner) return static_cast<std::uint8_t>(above);
    return static_cast<std::uint8_t>(corner);
}

// The row's byte i less its prediction by filter F.
template <int F>
inline std::uint8_t filtered(const std::uint8_t* row, const std::uint8_t* above, std::size_t i,
                             std::size_t step) {
    int left = i >= step ? row[i - step] : 0;
    int up = above[i];
    int predicted = 0;
    if constexpr (F == 1) predicted = left;
    if constexpr (F == 2) predicted = up;
    if constexpr (F == 3) predicted = (left + up) / 2;
    if constexpr (F == 4) predicted = paeth(left, up, i >= step ? above[i - step] : 0);
    return static_cast<std::uint8_t>(row[i] - predicted);
}

// The magnitude of the row under filter F, read as signed bytes; counting
// stops once it reaches `enough`.
template <int F>
std::uint64_t magnitude(const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                        std::size_t step, std::uint64_t enough) {
    std::uint64_t sum = 0;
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
    coded_ = static_cast<std::uint8_t*>(memory_allocate(row_bytes + 1));
    if (row_ == nullptr || above_ == nullptr || coded_ == nullptr) {
        failed_ = true;
        return STATUS_IO_FAILED;
    }
    std::memset(above_, 0, row_bytes);
    row_bytes_ = row_bytes;
    step_ = static_cast<std::size_t>(bytes_per_pixel);
    return STATUS_OK;
}

Status PngPredictor::end_row() {
    using Magnitude = std::uint64_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                        std::size_t, std::uint64_t);
    using Filter =
        void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
    static constexpr Magnitude MAGNITUDES[5] = {magnitude<0>, magnitude<1>, magnitude<2>,
                                                magnitude<3>, magnitude<4>};
    static constexpr Filter FILTERS[5] = {filter_row<0>, filter_row<1>, filter_row<2>,
                                          filter_row<3>, filter_row<4>};
    int best = 0;
    std::uint64_t best_sum = UINT64_MAX;
    for (int filter = 0; filter <= 4; ++filter) {
        std::uint64_t sum = MAGNITUDES[filter](row_, above_, row_bytes_, step_, best_sum);
        if (sum < best_sum) {
            best_sum = sum;
            best = filter;
        }
    }
    coded_[0] = static_cast<std::uint8_t>(best);
    FILTERS[best](row_, above_, row_bytes_, step_, coded_ + 1);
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
        if (filled_ == row_bytes_ && end_row() != STATUS_OK) return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

ByteOutput PngPredictor::output() {
    ByteOutput out;
    out.context = this;
    out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
        return static_cast<PngPredictor*>(context)->write(data, size);
    };
    return out;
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
    do {
        std::size_t part = size < PART_MOST ? size : PART_MOST;
        int part_flush = part == size ? flush : Z_NO_FLUSH;
        z->next_in = const_cast<Bytef*>(data);
        z->avail_in = static_cast<uInt>(part);
        int result = Z_OK;
        do {
            z->next_out = buffer_;
            z->avail_out = sizeof buffer_;
            result = deflate(z, part_flush);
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
    if (size == 0) return failed_ || stream_ == nullptr ? STATUS_IO_FAILED : STATUS_OK;
    return run(data, size, Z_NO_FLUSH);
}

Status FlateEncoder::finish() {
    return run(nullptr, 0, Z_FINISH);
}

ByteOutput FlateEncoder::output() {
    ByteOutput out;
    out.context = this;
    out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
        return static_cast<FlateEncoder*>(context)->write(data, size);
    };
    return out;
}

const char* flate_version() {
    return zlibVersion();
}

}  // namespace tavrel
