// The fused pass: 16 pixels make one hex line of 48 bytes (96 digits and CR
// LF), so every full line is a vector path's step (AVX-512, AVX2 or SSSE3),
// and the last pixels of a row go through the portable loop.
#include <cstring>

#include <tavrel/base/processor.h>
#include <tavrel/convert/fused_hex.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/eps/hex_digits.h>

#if TAVREL_SIMD_X86
#include <immintrin.h>
#elif TAVREL_SIMD_WASM
#include <tmmintrin.h>
#endif

namespace tavrel {
namespace detail {

namespace {

constexpr int PIXELS_PER_LINE = HEX_LINE_DIGITS / 6;
static_assert(HEX_LINE_DIGITS == 96, "a line is 16 pixels' 48 bytes");

// The portable twin: pixel by pixel, red, green and blue from their stored
// places; a line end after every 16 pixels and after the row's last.
char* hex_pixels(const std::uint8_t* in, int bytes, std::int64_t pixels, char* out) {
    for (std::int64_t done = 0; done < pixels;) {
        std::int64_t line = pixels - done < PIXELS_PER_LINE ? pixels - done : PIXELS_PER_LINE;
        for (std::int64_t i = 0; i < line; ++i, in += bytes, out += 6) {
            std::memcpy(out, HEX_PAIRS.digits[in[2]], 2);
            std::memcpy(out + 2, HEX_PAIRS.digits[in[1]], 2);
            std::memcpy(out + 4, HEX_PAIRS.digits[in[0]], 2);
        }
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
        done += line;
    }
    return out;
}

// The stored byte that red, green, blue byte m of a line comes from (the
// vector paths ask; other processors build without them).
[[maybe_unused]] constexpr int stored_index(int bytes, int m) {
    return (m / 3) * bytes + 2 - m % 3;
}

#if TAVREL_SIMD_SSSE3
// Shuffle controls that gather a line's 48 red, green, blue bytes from its
// stored 16-byte pieces: GATHER[bytes - 3][out][piece], -1 for a byte that
// another piece gives.
struct Gather {
    std::int8_t control[2][3][4][16];
    constexpr Gather() : control() {
        for (int b = 0; b < 2; ++b) {
            for (int m = 0; m < 48; ++m) {
                int from = stored_index(b + 3, m);
                for (int piece = 0; piece < 4; ++piece) {
                    control[b][m / 16][piece][m % 16] =
                        static_cast<std::int8_t>(from / 16 == piece ? from % 16 : -1);
                }
            }
        }
    }
};
constexpr Gather GATHER;

// Full lines by SSSE3 (and WebAssembly's vector operations): the 48 bytes
// gathered into three vectors by byte shuffles, then each byte's halves
// looked up in a 16-entry table of digits and interleaved, high half first.
template <int BYTES>
TAVREL_TARGET_SSSE3 char* lines_ssse3(const std::uint8_t* in, std::int64_t lines, char* out) {
    const __m128i alphabet = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                           'B', 'C', 'D', 'E', 'F');
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    __m128i control[3][BYTES];
    for (int k = 0; k < 3; ++k) {
        for (int piece = 0; piece < BYTES; ++piece) {
            control[k][piece] = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(GATHER.control[BYTES - 3][k][piece]));
        }
    }
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        __m128i pieces[BYTES];
        for (int piece = 0; piece < BYTES; ++piece) {
            pieces[piece] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * piece));
        }
        for (int k = 0; k < 3; ++k) {
            __m128i rgb = _mm_shuffle_epi8(pieces[0], control[k][0]);
            for (int piece = 1; piece < BYTES; ++piece) {
                rgb = _mm_or_si128(rgb, _mm_shuffle_epi8(pieces[piece], control[k][piece]));
            }
            __m128i high =
                _mm_shuffle_epi8(alphabet, _mm_and_si128(_mm_srli_epi16(rgb, 4), low_mask));
            __m128i low = _mm_shuffle_epi8(alphabet, _mm_and_si128(rgb, low_mask));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k),
                             _mm_unpacklo_epi8(high, low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + 16),
                             _mm_unpackhi_epi8(high, low));
        }
        out[HEX_LINE_DIGITS] = '\r';
        out[HEX_LINE_DIGITS + 1] = '\n';
    }
    return out;
}
#endif

#if TAVREL_SIMD_X86

// Full lines by AVX2: the 48 bytes gathered into three vectors by byte
// shuffles, then each byte's halves looked up in a 16-entry table of digits
// and interleaved, high half first.
template <int BYTES>
__attribute__((target("avx2"))) char* lines_avx2(const std::uint8_t* in, std::int64_t lines,
                                                 char* out) {
    const __m256i alphabet = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                              'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5',
                                              '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    const __m128i alphabet16 = _mm256_castsi256_si128(alphabet);
    const __m128i low_mask16 = _mm256_castsi256_si128(low_mask);
    __m128i control[3][BYTES];
    for (int k = 0; k < 3; ++k) {
        for (int piece = 0; piece < BYTES; ++piece) {
            control[k][piece] = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(GATHER.control[BYTES - 3][k][piece]));
        }
    }
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        __m128i pieces[BYTES];
        for (int piece = 0; piece < BYTES; ++piece) {
            pieces[piece] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * piece));
        }
        __m128i rgb[3];
        for (int k = 0; k < 3; ++k) {
            rgb[k] = _mm_shuffle_epi8(pieces[0], control[k][0]);
            for (int piece = 1; piece < BYTES; ++piece) {
                rgb[k] = _mm_or_si128(rgb[k], _mm_shuffle_epi8(pieces[piece], control[k][piece]));
            }
        }
        __m256i pair = _mm256_inserti128_si256(_mm256_castsi128_si256(rgb[0]), rgb[1], 1);
        __m256i high =
            _mm256_shuffle_epi8(alphabet, _mm256_and_si256(_mm256_srli_epi16(pair, 4), low_mask));
        __m256i low = _mm256_shuffle_epi8(alphabet, _mm256_and_si256(pair, low_mask));
        __m256i first = _mm256_unpacklo_epi8(high, low);
        __m256i second = _mm256_unpackhi_epi8(high, low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
        __m128i tail_high =
            _mm_shuffle_epi8(alphabet16, _mm_and_si128(_mm_srli_epi16(rgb[2], 4), low_mask16));
        __m128i tail_low = _mm_shuffle_epi8(alphabet16, _mm_and_si128(rgb[2], low_mask16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64),
                         _mm_unpacklo_epi8(tail_high, tail_low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 80),
                         _mm_unpackhi_epi8(tail_high, tail_low));
        out[HEX_LINE_DIGITS] = '\r';
        out[HEX_LINE_DIGITS + 1] = '\n';
    }
    return out;
}

// For each of a line's 96 digits, the stored byte whose half it shows:
// DIGIT_SOURCE[bytes - 3][digit].
struct DigitSource {
    alignas(64) std::int8_t index[2][128];
    constexpr DigitSource() : index() {
        for (int b = 0; b < 2; ++b) {
            for (int digit = 0; digit < 96; ++digit) {
                index[b][digit] = static_cast<std::int8_t>(stored_index(b + 3, digit / 2));
            }
        }
    }
};
constexpr DigitSource DIGIT_SOURCE;

// The digits, once for each 16-byte lane of a register.
alignas(64) constexpr char ALPHABET_512[65] =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Full lines by AVX-512 VBMI: the line's stored bytes in one register (a
// masked load of exactly its bytes), each digit's byte put in place by one
// permute, then the high half kept at even digits, the low half at odd
// ones, and both looked up in the table of digits.
template <int BYTES>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) char* lines_avx512(
    const std::uint8_t* in, std::int64_t lines, char* out) {
    const __m512i alphabet = _mm512_loadu_si512(static_cast<const void*>(ALPHABET_512));
    const __m512i low_mask = _mm512_set1_epi8(0x0F);
    const __mmask64 odd = 0xAAAAAAAAAAAAAAAAull;
    const __mmask64 line_bytes = BYTES == 3 ? (1ull << 48) - 1 : ~0ull;
    const __m512i first_digits =
        _mm512_loadu_si512(static_cast<const void*>(DIGIT_SOURCE.index[BYTES - 3]));
    const __m512i last_digits =
        _mm512_loadu_si512(static_cast<const void*>(DIGIT_SOURCE.index[BYTES - 3] + 64));
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        __m512i stored = _mm512_maskz_loadu_epi8(line_bytes, in);
        __m512i first = _mm512_maskz_permutexvar_epi8(~0ull, first_digits, stored);
        __m512i last = _mm512_maskz_permutexvar_epi8(~0ull, last_digits, stored);
        first = _mm512_mask_blend_epi8(odd, _mm512_and_si512(_mm512_srli_epi16(first, 4), low_mask),
                                       _mm512_and_si512(first, low_mask));
        last = _mm512_mask_blend_epi8(odd, _mm512_and_si512(_mm512_srli_epi16(last, 4), low_mask),
                                      _mm512_and_si512(last, low_mask));
        _mm512_storeu_si512(static_cast<void*>(out), _mm512_shuffle_epi8(alphabet, first));
        _mm512_mask_storeu_epi8(out + 64, (1ull << 32) - 1, _mm512_shuffle_epi8(alphabet, last));
        out[HEX_LINE_DIGITS] = '\r';
        out[HEX_LINE_DIGITS + 1] = '\n';
    }
    return out;
}

#endif

#if TAVREL_SIMD_SSSE3
// Full lines by the best path the processor has and the cap allows; the
// lines done.
std::int64_t vector_lines(const std::uint8_t* in, int bytes, std::int64_t lines, char** out) {
#if TAVREL_SIMD_X86
    if (processor_has_avx512_vbmi()) {
        *out = bytes == 3 ? lines_avx512<3>(in, lines, *out) : lines_avx512<4>(in, lines, *out);
        return lines;
    }
    if (processor_has_avx2()) {
        *out = bytes == 3 ? lines_avx2<3>(in, lines, *out) : lines_avx2<4>(in, lines, *out);
        return lines;
    }
#endif
    if (processor_has_ssse3()) {
        *out = bytes == 3 ? lines_ssse3<3>(in, lines, *out) : lines_ssse3<4>(in, lines, *out);
        return lines;
    }
    return 0;
}

#endif

}  // namespace

bool fused_hex_fits(const ImageReader& reader) {
    const ChannelLayout& layout = reader.layout;
    return reader.header.image_type == 2 &&
           (reader.bytes_per_pixel == 3 || reader.bytes_per_pixel == 4) &&
           layout.red_mask == 0xFF0000 && layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF &&
           layout.red_shift == 16 && layout.green_shift == 8 && layout.blue_shift == 0;
}

char* fused_hex_row(const std::uint8_t* stored, int bytes, std::int32_t pixels, char* out) {
    std::int64_t done = 0;
#if TAVREL_SIMD_SSSE3
    done = vector_lines(stored, bytes, pixels / PIXELS_PER_LINE, &out) * PIXELS_PER_LINE;
#endif
    return hex_pixels(stored + done * bytes, bytes, pixels - done, out);
}

}  // namespace detail
}  // namespace tavrel
