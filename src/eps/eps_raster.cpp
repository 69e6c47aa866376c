// Raster content of the EPS writer: the image prologue and the rows as
// uppercase hexadecimal lines, by a table, SSE2 or AVX2 (one place asks the
// processor; every path gives the same bytes).
#include <cmath>
#include <cstring>

#include <tavrel/base/processor.h>
#include <tavrel/eps/eps_compact.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/eps/hex_digits.h>

#if TAVREL_SIMD_X86
#include <immintrin.h>
#endif

namespace tavrel {

// SSE2 on x86; in WebAssembly built with SIMD (-msimd128 -msse2 or -mssse3), emscripten's
// SSE2 intrinsics, which it turns into WebAssembly's own vector operations.
#if !defined(TAVREL_PORTABLE) && defined(__EMSCRIPTEN__) && defined(__SSE2__)
#include <emmintrin.h>
#define TAVREL_HEX_SSE2 1
#elif TAVREL_SIMD_X86 && defined(__SSE2__)
#define TAVREL_HEX_SSE2 1
#else
#define TAVREL_HEX_SSE2 0
#endif

namespace {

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

// eps_begin_image, a colour image's compact form in the survey's colour
// space when there is one.
Status begin_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows, int colour,
                   const ColourSurvey* survey) {
    TextStream& out = writer.stream;
    // The declared string holds one row; colorimage takes three bytes per pixel.
    std::int64_t row_bytes = colour == 1 ? static_cast<std::int64_t>(columns) * 3 : columns;
    if (columns < 0 || rows < 0 || row_bytes > INT32_MAX) return STATUS_IO_FAILED;
    if (!eps_number_fits(writer.width) || !eps_number_fits(writer.height)) return STATUS_IO_FAILED;
    if (writer.level != EPS_LEVEL_HEX) {
        if (text_printf(out, "gsave\n%g %g scale\n", writer.width, writer.height) < 0 ||
            eps_begin_compact_image(writer, columns, rows, colour == 1 ? 3 : 1, survey) !=
                STATUS_OK) {
            return STATUS_IO_FAILED;
        }
        eps_extend_bbox(writer, 0, 0);
        eps_extend_bbox(writer, writer.width, writer.height);
        return STATUS_OK;
    }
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

}  // namespace

Status eps_begin_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows, int colour) {
    return begin_image(writer, columns, rows, colour, nullptr);
}

Status eps_begin_surveyed_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                                const ColourSurvey& survey) {
    return begin_image(writer, columns, rows, 1, &survey);
}

std::int64_t eps_hex_text_size(std::int64_t bytes) {
    std::int64_t lines = (bytes + HEX_LINE_DIGITS / 2 - 1) / (HEX_LINE_DIGITS / 2);
    return 2 * bytes + 2 * lines;
}

char* eps_encode_hex(const std::uint8_t* bytes, std::int64_t count, char* out) {
    constexpr std::int64_t BYTES_PER_LINE = HEX_LINE_DIGITS / 2;
    std::int64_t start = 0;
#if TAVREL_SIMD_X86
    if (processor_has_avx2()) {
        // Every line but a short last one.
        std::int64_t full = count / BYTES_PER_LINE;
        out = hex_lines_avx2(bytes, full, out);
        start = full * BYTES_PER_LINE;
    }
#endif
#if TAVREL_HEX_SSE2
    bool sse2 = processor_allows_sse2();
#endif
    for (; start < count; start += BYTES_PER_LINE) {
        std::int64_t length = count - start < BYTES_PER_LINE ? count - start : BYTES_PER_LINE;
        const std::uint8_t* in = bytes + start;
        std::int64_t i = 0;
#if TAVREL_HEX_SSE2
        if (sse2) {
            for (; i + 16 <= length; i += 16) hex16(in + i, out + 2 * i);
        }
#endif
        for (; i < length; ++i) std::memcpy(out + 2 * i, HEX_PAIRS.digits[in[i]], 2);
        out += 2 * length;
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
    }
    return out;
}

Status eps_write_row(EpsWriter& writer, const std::uint8_t* bytes, std::int32_t pixel_count,
                     int colour) {
    if (writer.level == EPS_LEVEL_HEX) return eps_write_hex_row(writer, bytes, pixel_count, colour);
    if (pixel_count < 0 || text_status(writer.stream) != STATUS_OK) return STATUS_IO_FAILED;
    std::int64_t count = colour == 1 ? static_cast<std::int64_t>(pixel_count) * 3 : pixel_count;
    return eps_write_compact_bytes(writer, bytes, count);
}

Status eps_write_hex_row(EpsWriter& writer, const std::uint8_t* bytes, std::int32_t pixel_count,
                         int colour) {
    if (pixel_count < 0 || writer.level != EPS_LEVEL_HEX ||
        text_status(writer.stream) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    std::int64_t count = colour == 1 ? static_cast<std::int64_t>(pixel_count) * 3 : pixel_count;
    constexpr std::int64_t BYTES_PER_LINE = HEX_LINE_DIGITS / 2;
    constexpr std::int64_t LINE_SIZE = HEX_LINE_DIGITS + 2;
    // Up to this many lines go straight into the stream's buffer at once.
    constexpr std::int64_t LINES_PER_CHUNK = 256;
    static_assert(LINES_PER_CHUNK * LINE_SIZE <= static_cast<std::int64_t>(TEXT_BUFFER_SIZE));
    for (std::int64_t start = 0; start < count;) {
        std::int64_t part = count - start;
        if (part > LINES_PER_CHUNK * BYTES_PER_LINE) part = LINES_PER_CHUNK * BYTES_PER_LINE;
        std::int64_t size = eps_hex_text_size(part);
        char* chunk = text_reserve(writer.stream, static_cast<std::size_t>(size));
        if (chunk == nullptr) return STATUS_IO_FAILED;
        (void)eps_encode_hex(bytes + start, part, chunk);
        start += part;
        if (text_commit(writer.stream, static_cast<std::size_t>(size)) != STATUS_OK) {
            return STATUS_IO_FAILED;
        }
    }
    return STATUS_OK;
}

Status eps_write_hex_text(EpsWriter& writer, const char* text, std::size_t size) {
    if (writer.level != EPS_LEVEL_HEX) return STATUS_IO_FAILED;
    return text_write_bytes(writer.stream, text, size);
}

}  // namespace tavrel
