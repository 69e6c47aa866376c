// Document frame, bounding box and raster image of the EPS writer.
#include "eps_writer.h"

#include <cstring>
#include <string>

#include "../text/number_format.h"
#include "../text/processor.h"

#if TAVREL_SIMD_X86
#include <immintrin.h>
#endif
#if TAVREL_SIMD_X86 && defined(__SSE2__)
#define TAVREL_HEX_SSE2 1
#else
#define TAVREL_HEX_SSE2 0
#endif

namespace {

// Two uppercase hex digits per byte value, high half first.
struct HexPairs {
    char digits[256][2];
    constexpr HexPairs() : digits() {
        const char* alphabet = "0123456789ABCDEF";
        for (int value = 0; value < 256; ++value) {
            digits[value][0] = alphabet[value >> 4];
            digits[value][1] = alphabet[value & 15];
        }
    }
};
constexpr HexPairs HEX_PAIRS;

// The placeholder: "%%BoundingBox:" and 33 blanks, then the end of the comments.
#define PLACEHOLDER_AND_END "%%%%BoundingBox:                                 \n%%%%EndComments \n"

#if TAVREL_HEX_SSE2
// 16 bytes to 32 uppercase digits: split the halves, interleave them high
// first, and add '0', plus 7 more for the letters.
inline void hex16(const std::uint8_t* in, char* out) {
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
    __m128i low = _mm_and_si128(bytes, low_mask);
    __m128i first = _mm_unpacklo_epi8(high, low);
    __m128i second = _mm_unpackhi_epi8(high, low);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
    first = _mm_add_epi8(_mm_add_epi8(first, zero),
                         _mm_and_si128(_mm_cmpgt_epi8(first, nine), letters));
    second = _mm_add_epi8(_mm_add_epi8(second, zero),
                          _mm_and_si128(_mm_cmpgt_epi8(second, nine), letters));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
}
#endif

#if TAVREL_SIMD_X86
// Full lines, 48 bytes to 96 digits and CR LF each, 32 bytes at a time and
// then 16: the halves of each byte look their digits up in a 16-entry table.
// The quarters of the 32 are put in the order 0, 2, 1, 3 first, so that
// interleaving within each 16-byte lane leaves every digit in place. Writes
// lines * 98 characters and returns their end.
__attribute__((target("avx2"))) char* hex_lines_avx2(const std::uint8_t* in, std::int64_t lines,
                                                     char* out) {
    const __m256i alphabet = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                              'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5',
                                              '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    const __m128i alphabet16 = _mm256_castsi256_si128(alphabet);
    const __m128i low_mask16 = _mm256_castsi256_si128(low_mask);
    for (std::int64_t line = 0; line < lines;
         ++line, in += HEX_LINE_DIGITS / 2, out += HEX_LINE_DIGITS + 2) {
        __m256i bytes = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), 0xD8);
        __m256i high =
            _mm256_shuffle_epi8(alphabet, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_mask));
        __m256i low = _mm256_shuffle_epi8(alphabet, _mm256_and_si256(bytes, low_mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi8(high, low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi8(high, low));
        __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        __m128i tail_high =
            _mm_shuffle_epi8(alphabet16, _mm_and_si128(_mm_srli_epi16(tail, 4), low_mask16));
        __m128i tail_low = _mm_shuffle_epi8(alphabet16, _mm_and_si128(tail, low_mask16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64),
                         _mm_unpacklo_epi8(tail_high, tail_low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 80),
                         _mm_unpackhi_epi8(tail_high, tail_low));
        out[HEX_LINE_DIGITS] = '\r';
        out[HEX_LINE_DIGITS + 1] = '\n';
    }
    return out;
}
static_assert(HEX_LINE_DIGITS == 96, "hex_lines_avx2 writes lines of 96 digits");
#endif

// A comment text with every control byte (C0, DEL) replaced by '?'.
std::string comment_safe(const char* text) {
    std::string safe(text);
    for (char& c : safe) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return safe;
}

// True when "%%BoundingBox: %.2f %.2f %.2f %.2f" of box fits the placeholder:
// "%%BoundingBox:" and, per value, a blank and its text.
bool box_line_fits(const double box[4]) {
    std::size_t length = 14;
    for (int i = 0; i < 4; ++i) {
        char text[NUMBER_TEXT_SIZE];
        length += 1 + format_fixed2(box[i], text);
    }
    return length <= PLACEHOLDER_LENGTH;
}

// The box of a quarter-turned page: the placed image turned about the
// origin, whatever was drawn (under a DoubleRounding of the caller's).
void turned_box(const EpsWriter& writer, double box[4]) {
    box[0] = settled(settled(writer.origin_x) - writer.height);
    box[1] = writer.origin_y;
    box[2] = writer.origin_x;
    box[3] = settled(settled(writer.origin_y) + writer.width);
}

}  // namespace

bool eps_image_box_fits(const EpsWriter& writer) {
    DoubleRounding doubles;
    if (writer.orientation == 1) {
        double box[4];
        turned_box(writer, box);
        return box_line_fits(box);
    }
    // The box a fresh document gets from eps_begin_image: its start values
    // grown by the image's two corners, the origin added.
    EpsWriter placed;
    placed.translation_x = writer.origin_x;
    placed.translation_y = writer.origin_y;
    placed.min_x = BBOX_START_MIN;
    placed.min_y = BBOX_START_MIN;
    eps_extend_bbox(placed, 0, 0);
    eps_extend_bbox(placed, writer.width, writer.height);
    const double box[4] = {placed.min_x, placed.min_y, placed.max_x, placed.max_y};
    return box_line_fits(box);
}

Status eps_open(EpsWriter& writer) {
    if (text_open_file(writer.stream, writer.file_name) != STATUS_OK) return STATUS_OPEN_FAILED;
    return STATUS_OK;
}

Status eps_begin_document(EpsWriter& writer) {
    TextStream& out = writer.stream;
    if (text_printf(out, "%%!PS-Adobe-2.0 EPSF-1.2 \n") < 0) return STATUS_IO_FAILED;
    if (writer.title != nullptr &&
        text_printf(out, "%%%%Title: %s \n", comment_safe(writer.title).c_str()) < 0) {
        return STATUS_IO_FAILED;
    }
    if (writer.creator != nullptr &&
        text_printf(out, "%%%%Creator: %s \n", comment_safe(writer.creator).c_str()) < 0) {
        return STATUS_IO_FAILED;
    }
    if (text_tell(out, &writer.placeholder_position) != STATUS_OK) return STATUS_IO_FAILED;
    if (text_printf(out, PLACEHOLDER_AND_END) < 0) return STATUS_IO_FAILED;
    writer.min_x = BBOX_START_MIN;
    writer.min_y = BBOX_START_MIN;
    writer.max_x = 0.0;
    writer.max_y = 0.0;
    if (text_printf(out, "%g %g translate \n", writer.origin_x, writer.origin_y) < 0) {
        return STATUS_IO_FAILED;
    }
    writer.translation_x = writer.origin_x;
    writer.translation_y = writer.origin_y;
    if (writer.orientation == 1 && text_printf(out, "90 rotate \n") < 0) {
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

void eps_extend_bbox(EpsWriter& writer, double x, double y) {
    DoubleRounding doubles;
    double page_x = settled(settled(x) + writer.translation_x);
    double page_y = settled(settled(y) + writer.translation_y);
    if (writer.max_x < page_x) writer.max_x = page_x;
    if (writer.min_x > page_x) writer.min_x = page_x;
    if (writer.max_y < page_y) writer.max_y = page_y;
    if (writer.min_y > page_y) writer.min_y = page_y;
}

Status eps_end_image(EpsWriter& writer) {
    return text_printf(writer.stream, "grestore ") < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

Status eps_show_page(EpsWriter& writer) {
    return text_printf(writer.stream, "\nshowpage\n") < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

Status eps_finish(EpsWriter& writer) {
    DoubleRounding doubles;
    double box[4];
    if (writer.orientation == 1) {
        turned_box(writer, box);
    } else {
        box[0] = writer.min_x;
        box[1] = writer.min_y;
        box[2] = writer.max_x;
        box[3] = writer.max_y;
    }
    // A line that would run over the placeholder's end into the next line is refused.
    if (!box_line_fits(box)) return STATUS_IO_FAILED;
    if (text_seek(writer.stream, writer.placeholder_position) != STATUS_OK) return STATUS_IO_FAILED;
    if (text_printf(writer.stream, "%%%%BoundingBox: %.2f %.2f %.2f %.2f", box[0], box[1], box[2],
                    box[3]) < 0) {
        return STATUS_IO_FAILED;
    }
    // The final flush and the close report a full disk too.
    if (text_flush(writer.stream) != STATUS_OK) return STATUS_IO_FAILED;
    return text_close(writer.stream);
}

Status eps_begin_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows, int colour) {
    TextStream& out = writer.stream;
    // The declared string holds one row; colorimage takes three bytes per pixel.
    std::int64_t row_bytes = colour == 1 ? static_cast<std::int64_t>(columns) * 3 : columns;
    if (row_bytes > INT32_MAX) return STATUS_IO_FAILED;
    if (text_printf(out, "gsave \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "%g %g scale \n", writer.width, writer.height) < 0) {
        return STATUS_IO_FAILED;
    }
    if (text_printf(out, "/hline %d string def \n", static_cast<int>(row_bytes)) < 0) {
        return STATUS_IO_FAILED;
    }
    if (text_printf(out, "%d %d 8 [ %d 0 0 %d 0 0 ] \n", columns, rows, columns, rows) < 0) {
        return STATUS_IO_FAILED;
    }
    if (text_printf(out, "{ currentfile hline readhexstring pop } \n") < 0) {
        return STATUS_IO_FAILED;
    }
    if (text_printf(out, colour == 1 ? "false 3 colorimage \n" : "image \n") < 0) {
        return STATUS_IO_FAILED;
    }
    // The whole raster's size is known now.
    std::int64_t row_text = eps_hex_text_size(row_bytes);
    if (rows > 0 && row_text > 0 && rows <= INT64_MAX / row_text) {
        text_expect(out, rows * row_text);
    }
    eps_extend_bbox(writer, 0, 0);
    eps_extend_bbox(writer, writer.width, writer.height);
    return STATUS_OK;
}

std::int64_t eps_hex_text_size(std::int64_t bytes) {
    std::int64_t lines = (bytes + HEX_LINE_DIGITS / 2 - 1) / (HEX_LINE_DIGITS / 2);
    return 2 * bytes + 2 * lines;
}

Status eps_write_hex_row(EpsWriter& writer, const std::uint8_t* bytes, std::int32_t pixel_count,
                         int colour) {
    std::int64_t count = colour == 1 ? static_cast<std::int64_t>(pixel_count) * 3 : pixel_count;
    constexpr std::int64_t BYTES_PER_LINE = HEX_LINE_DIGITS / 2;
    constexpr std::int64_t LINE_SIZE = HEX_LINE_DIGITS + 2;
    // Up to this many lines go straight into the stream's buffer at once.
    constexpr std::int64_t LINES_PER_CHUNK = 256;
    static_assert(LINES_PER_CHUNK * LINE_SIZE <= static_cast<std::int64_t>(TEXT_BUFFER_SIZE));
    for (std::int64_t start = 0; start < count;) {
        std::int64_t lines = (count - start + BYTES_PER_LINE - 1) / BYTES_PER_LINE;
        if (lines > LINES_PER_CHUNK) lines = LINES_PER_CHUNK;
        char* chunk = text_reserve(writer.stream, static_cast<std::size_t>(lines * LINE_SIZE));
        if (chunk == nullptr) return STATUS_IO_FAILED;
        char* cursor = chunk;
        std::int64_t line = 0;
#if TAVREL_SIMD_X86
        if (processor_has_avx2()) {
            // Every line of the chunk but a short last one.
            std::int64_t full = (count - start) / BYTES_PER_LINE;
            if (full > lines) full = lines;
            cursor = hex_lines_avx2(bytes + start, full, cursor);
            line = full;
            start += full * BYTES_PER_LINE;
        }
#endif
        for (; line < lines; ++line, start += BYTES_PER_LINE) {
            std::int64_t length = count - start < BYTES_PER_LINE ? count - start : BYTES_PER_LINE;
            const std::uint8_t* in = bytes + start;
            std::int64_t i = 0;
#if TAVREL_HEX_SSE2
            for (; i + 16 <= length; i += 16) hex16(in + i, cursor + 2 * i);
#endif
            for (; i < length; ++i) std::memcpy(cursor + 2 * i, HEX_PAIRS.digits[in[i]], 2);
            cursor += 2 * length;
            cursor[0] = '\r';
            cursor[1] = '\n';
            cursor += 2;
        }
        if (text_commit(writer.stream, static_cast<std::size_t>(cursor - chunk)) != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
    }
    return STATUS_OK;
}
