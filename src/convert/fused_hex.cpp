// The fused pass: 16 pixels make one hex line of 48 bytes (96 digits and CR
// LF), so every full line is a vector path's step (AVX-512, AVX2 or SSSE3),
// and the last pixels of a row go through the portable loop. 2-byte pixels
// hold three five-bit channels (red in bits 10-14, blue in 0-4); each
// channel's value gives its two digits through one table, the digits of the
// value widened to eight bits (EXPAND_5_TO_8).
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

// The two digits of each five-bit value widened to eight bits.
struct FiveBitDigits {
    char pairs[32][2];
    constexpr FiveBitDigits() : pairs() {
        for (std::size_t value = 0; value < 32; ++value) {
            pairs[value][0] = HEX_PAIRS.digits[EXPAND_5_TO_8[value]][0];
            pairs[value][1] = HEX_PAIRS.digits[EXPAND_5_TO_8[value]][1];
        }
    }
};
constexpr FiveBitDigits FIVE_BIT_DIGITS;

// The portable twin for 2-byte pixels (little-endian, the top bit ignored).
char* hex_five_bit_pixels(const std::uint8_t* in, std::int64_t pixels, char* out) {
    for (std::int64_t done = 0; done < pixels;) {
        std::int64_t line = pixels - done < PIXELS_PER_LINE ? pixels - done : PIXELS_PER_LINE;
        for (std::int64_t i = 0; i < line; ++i, in += 2, out += 6) {
            unsigned value = static_cast<unsigned>(in[0] | (in[1] << 8));
            std::memcpy(out, FIVE_BIT_DIGITS.pairs[(value >> 10) & 31], 2);
            std::memcpy(out + 2, FIVE_BIT_DIGITS.pairs[(value >> 5) & 31], 2);
            std::memcpy(out + 4, FIVE_BIT_DIGITS.pairs[value & 31], 2);
        }
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
        done += line;
    }
    return out;
}

// The high digits of the 32 values, then their low digits: a 64-entry table
// (the AVX-512 permute's), or four 16-entry ones (the byte shuffles').
struct FiveBitTable {
    alignas(64) char digit[64];
    constexpr FiveBitTable() : digit() {
        for (int value = 0; value < 32; ++value) {
            digit[value] = FIVE_BIT_DIGITS.pairs[value][0];
            digit[32 + value] = FIVE_BIT_DIGITS.pairs[value][1];
        }
    }
};
[[maybe_unused]] constexpr FiveBitTable FIVE_BIT_TABLE;

// The stored byte that red, green, blue byte m of a line comes from (the
// vector paths ask; other processors build without them).
[[maybe_unused]] constexpr int stored_index(int bytes, int m) {
    return (m / 3) * bytes + 2 - m % 3;
}

#if TAVREL_SIMD_SSSE3
// Where the byte-shuffle paths gather a line's 48 red, green, blue bytes:
// the 16 of each vector k lie within 23 stored bytes (18 for 3-byte
// pixels), which two 16-byte loads cover, at start[k] and at
// start[k] + offset[k] (the window's last 16 bytes, so that no load reads
// past the line); control[k][load] takes each byte from one of them, -1
// where the other gives it.
struct Gather {
    int start[3];
    int offset[3];
    std::int8_t control[3][2][16];
};

constexpr Gather gather_for(int bytes) {
    Gather gather{};
    for (int k = 0; k < 3; ++k) {
        int lowest = stored_index(bytes, 16 * k);
        int highest = lowest;
        for (int m = 16 * k; m < 16 * k + 16; ++m) {
            lowest = stored_index(bytes, m) < lowest ? stored_index(bytes, m) : lowest;
            highest = stored_index(bytes, m) > highest ? stored_index(bytes, m) : highest;
        }
        int offset = highest - lowest < 16 ? 0 : highest - lowest - 15;
        gather.start[k] = lowest;
        gather.offset[k] = offset;
        for (int m = 16 * k; m < 16 * k + 16; ++m) {
            int from = stored_index(bytes, m) - lowest;
            bool first = from < 16;
            gather.control[k][0][m % 16] = static_cast<std::int8_t>(first ? from : -1);
            gather.control[k][1][m % 16] = static_cast<std::int8_t>(first ? -1 : from - offset);
        }
    }
    return gather;
}

constexpr Gather GATHER[2] = {gather_for(3), gather_for(4)};
static_assert(GATHER[0].start[2] + GATHER[0].offset[2] + 16 <= 48 &&
                  GATHER[1].start[2] + GATHER[1].offset[2] + 16 <= 64,
              "no load past the line's stored bytes");

// Full lines by SSSE3 (and WebAssembly's vector operations): the 48 bytes
// gathered into three vectors, each by shuffles of its two loads, then each
// byte's halves looked up in a 16-entry table of digits and interleaved,
// high half first.
template <int BYTES>
TAVREL_TARGET_SSSE3 char* lines_ssse3(const std::uint8_t* in, std::int64_t lines, char* out) {
    const Gather& gather = GATHER[BYTES - 3];
    const __m128i alphabet = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                           'B', 'C', 'D', 'E', 'F');
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    __m128i control[3][2];
    for (int k = 0; k < 3; ++k) {
        for (int load = 0; load < 2; ++load) {
            control[k][load] =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather.control[k][load]));
        }
    }
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        for (int k = 0; k < 3; ++k) {
            const std::uint8_t* window = in + gather.start[k];
            __m128i rgb = _mm_or_si128(
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)),
                                 control[k][0]),
                _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + gather.offset[k])),
                    control[k][1]));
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

// Shuffle controls that interleave a line's red, green and blue values
// (three vectors of 16) into its 48 bytes: INTERLEAVE[out][channel], -1 for
// a byte that another channel gives.
struct Interleave {
    std::int8_t control[3][3][16];
    constexpr Interleave() : control() {
        for (int m = 0; m < 48; ++m) {
            for (int channel = 0; channel < 3; ++channel) {
                control[m / 16][channel][m % 16] =
                    static_cast<std::int8_t>(m % 3 == channel ? m / 3 : -1);
            }
        }
    }
};
constexpr Interleave INTERLEAVE;

// Full lines of 2-byte pixels by SSSE3: each channel's 16 values masked,
// shifted and narrowed to bytes, interleaved into red, green, blue order,
// then each value's two digits looked up in the 32-entry tables as two
// 16-entry halves (value + 0x70 keeps 0-15 and sets bit 7, a zero result,
// for 16-31; value - 16 does the opposite).
TAVREL_TARGET_SSSE3 char* lines_five_bit_ssse3(const std::uint8_t* in, std::int64_t lines,
                                               char* out) {
    const __m128i five_bits = _mm_set1_epi16(31);
    const __m128i low_values = _mm_set1_epi8(0x70);
    const __m128i high_values = _mm_set1_epi8(16);
    __m128i table[4];
    for (int k = 0; k < 4; ++k) {
        table[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FIVE_BIT_TABLE.digit + 16 * k));
    }
    __m128i control[3][3];
    for (int k = 0; k < 3; ++k) {
        for (int channel = 0; channel < 3; ++channel) {
            control[k][channel] =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(INTERLEAVE.control[k][channel]));
        }
    }
    for (std::int64_t line = 0; line < lines;
         ++line, in += 2 * PIXELS_PER_LINE, out += HEX_LINE_DIGITS + 2) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        __m128i channel[3];
        channel[0] = _mm_packus_epi16(_mm_and_si128(_mm_srli_epi16(first, 10), five_bits),
                                      _mm_and_si128(_mm_srli_epi16(second, 10), five_bits));
        channel[1] = _mm_packus_epi16(_mm_and_si128(_mm_srli_epi16(first, 5), five_bits),
                                      _mm_and_si128(_mm_srli_epi16(second, 5), five_bits));
        channel[2] =
            _mm_packus_epi16(_mm_and_si128(first, five_bits), _mm_and_si128(second, five_bits));
        for (int k = 0; k < 3; ++k) {
            __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channel[0], control[k][0]),
                                                    _mm_shuffle_epi8(channel[1], control[k][1])),
                                       _mm_shuffle_epi8(channel[2], control[k][2]));
            __m128i low_index = _mm_add_epi8(rgb, low_values);
            __m128i high_index = _mm_sub_epi8(rgb, high_values);
            __m128i high = _mm_or_si128(_mm_shuffle_epi8(table[0], low_index),
                                        _mm_shuffle_epi8(table[1], high_index));
            __m128i low = _mm_or_si128(_mm_shuffle_epi8(table[2], low_index),
                                       _mm_shuffle_epi8(table[3], high_index));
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

// Full lines by AVX2: the 48 bytes gathered as the SSSE3 path does, the
// first two vectors in one register's lanes, then each byte's halves looked
// up in a 16-entry table of digits and interleaved, high half first.
template <int BYTES>
__attribute__((target("avx2"))) char* lines_avx2(const std::uint8_t* in, std::int64_t lines,
                                                 char* out) {
    const Gather& gather = GATHER[BYTES - 3];
    const __m256i alphabet = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                              'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5',
                                              '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    const __m128i alphabet16 = _mm256_castsi256_si128(alphabet);
    const __m128i low_mask16 = _mm256_castsi256_si128(low_mask);
    // Vectors 0 and 1 in the two lanes of one register, vector 2 alone.
    __m256i pair_control[2];
    for (int load = 0; load < 2; ++load) {
        pair_control[load] =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(gather.control[1][load]),
                                reinterpret_cast<const __m128i*>(gather.control[0][load]));
    }
    const __m128i tail_control[2] = {
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather.control[2][0])),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(gather.control[2][1]))};
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        __m256i pair_first =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + gather.start[1]),
                                reinterpret_cast<const __m128i*>(in + gather.start[0]));
        __m256i pair_second = _mm256_loadu2_m128i(
            reinterpret_cast<const __m128i*>(in + gather.start[1] + gather.offset[1]),
            reinterpret_cast<const __m128i*>(in + gather.start[0] + gather.offset[0]));
        __m256i pair = _mm256_or_si256(_mm256_shuffle_epi8(pair_first, pair_control[0]),
                                       _mm256_shuffle_epi8(pair_second, pair_control[1]));
        const std::uint8_t* window = in + gather.start[2];
        __m128i tail = _mm_or_si128(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)),
                             tail_control[0]),
            _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + gather.offset[2])),
                tail_control[1]));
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

// Where the AVX-512 path finds each digit. A line's 96 digits are twelve
// groups of eight, each the two halves of four red, green, blue bytes.
// `gather` puts the stored bytes a group needs in the first four bytes of
// its own 64-bit lane, and `shift` then picks each digit's half from that
// lane (a multishift: the half's four bits at the bottom of the digit's
// byte). gather[0] makes a line's first 64 digits, gather[1] the last 32.
struct DigitPlan {
    alignas(64) std::uint8_t gather[2][64];
    alignas(64) std::uint8_t shift[64];
};

constexpr DigitPlan digit_plan(int bytes) {
    DigitPlan plan{};
    for (int k = 0; k < 64; ++k)
        plan.shift[k] = static_cast<std::uint8_t>(8 * (k % 8 / 2) + (k % 2 == 0 ? 4 : 0));
    for (int half = 0; half < 2; ++half) {
        for (int k = 0; k < 64; ++k) {
            int value = 32 * half + 4 * (k / 8) + k % 8;
            // Lanes past the line's 48 values give bytes nobody stores.
            bool used = k % 8 < 4 && value < 48;
            plan.gather[half][k] = static_cast<std::uint8_t>(used ? stored_index(bytes, value) : 0);
        }
    }
    return plan;
}

constexpr DigitPlan DIGIT_PLANS[2] = {digit_plan(3), digit_plan(4)};

// The digits, once for each 16-byte lane of a register: a permute by a
// half's four bits and whatever two bits lie above them finds its digit.
alignas(64) constexpr char ALPHABET_512[65] =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The line's end, at the bytes after a line's last 32 digits.
struct LineEnd {
    alignas(64) char bytes[64];
    constexpr LineEnd() : bytes() {
        bytes[32] = '\r';
        bytes[33] = '\n';
    }
};
constexpr LineEnd LINE_END;

// The unmasked forms read an undefined register in GCC 12's headers (a
// warning); every byte, masked, is the same instruction.
constexpr __mmask64 ALL = ~0ull;
constexpr __mmask64 LAST_DIGITS = (1ull << 32) - 1;
constexpr __mmask64 LAST_DIGITS_AND_END = (1ull << 34) - 1;

// Full lines by AVX-512 VBMI: the line's stored bytes in one register (a
// masked load of exactly its bytes), gathered and shifted into each digit's
// byte, and looked up in the table of digits; the last 32 digits are
// stored with the line's end in one store.
template <int BYTES>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) char* lines_avx512(
    const std::uint8_t* in, std::int64_t lines, char* out) {
    const DigitPlan& plan = DIGIT_PLANS[BYTES - 3];
    const __m512i alphabet = _mm512_loadu_si512(static_cast<const void*>(ALPHABET_512));
    const __m512i line_end = _mm512_loadu_si512(static_cast<const void*>(LINE_END.bytes));
    const __mmask64 line_bytes = BYTES == 3 ? (1ull << 48) - 1 : ~0ull;
    const __m512i gather_first = _mm512_loadu_si512(static_cast<const void*>(plan.gather[0]));
    const __m512i gather_last = _mm512_loadu_si512(static_cast<const void*>(plan.gather[1]));
    const __m512i shift = _mm512_loadu_si512(static_cast<const void*>(plan.shift));
    for (std::int64_t line = 0; line < lines;
         ++line, in += PIXELS_PER_LINE * BYTES, out += HEX_LINE_DIGITS + 2) {
        __m512i stored = _mm512_maskz_loadu_epi8(line_bytes, in);
        __m512i first = _mm512_maskz_multishift_epi64_epi8(
            ALL, shift, _mm512_maskz_permutexvar_epi8(ALL, gather_first, stored));
        __m512i last = _mm512_maskz_multishift_epi64_epi8(
            ALL, shift, _mm512_maskz_permutexvar_epi8(ALL, gather_last, stored));
        _mm512_storeu_si512(static_cast<void*>(out),
                            _mm512_maskz_permutexvar_epi8(ALL, first, alphabet));
        _mm512_mask_storeu_epi8(
            out + 64, LAST_DIGITS_AND_END,
            _mm512_mask_permutexvar_epi8(line_end, LAST_DIGITS, last, alphabet));
    }
    return out;
}

// Shuffle controls for the AVX2 path's two 16-byte lanes, each of 8 pixels:
// from the red values (bytes 0-7) and green ones (8-15) of one vector and
// the blue ones (0-7) of another, the lane's 24 red, green, blue bytes as 16
// and 8: LANE_INTERLEAVE[out][source], -1 for a byte that the other source
// gives or that is not used.
struct LaneInterleave {
    std::int8_t control[2][2][16];
    constexpr LaneInterleave() : control() {
        for (int out = 0; out < 2; ++out) {
            for (int k = 0; k < 16; ++k) {
                int m = 16 * out + k;
                int pixel = m / 3;
                int channel = m % 3;
                bool used = m < 24;
                control[out][0][k] =
                    static_cast<std::int8_t>(used && channel < 2 ? 8 * channel + pixel : -1);
                control[out][1][k] = static_cast<std::int8_t>(used && channel == 2 ? pixel : -1);
            }
        }
    }
};
constexpr LaneInterleave LANE_INTERLEAVE;

// Full lines of 2-byte pixels by AVX2: the 16 pixels' channels masked and
// shifted in one vector each, narrowed to bytes (8 pixels in each lane),
// interleaved into red, green, blue order in each lane, and each value's
// two digits looked up as in the SSSE3 path; the lanes' digits are then put
// in the line's order.
__attribute__((target("avx2"))) char* lines_five_bit_avx2(const std::uint8_t* in,
                                                          std::int64_t lines, char* out) {
    const __m256i five_bits = _mm256_set1_epi16(31);
    const __m256i low_values = _mm256_set1_epi8(0x70);
    const __m256i high_values = _mm256_set1_epi8(16);
    __m256i table[4];
    for (int k = 0; k < 4; ++k) {
        table[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(FIVE_BIT_TABLE.digit + 16 * k)));
    }
    __m256i control[2][2];
    for (int k = 0; k < 2; ++k) {
        for (int source = 0; source < 2; ++source) {
            control[k][source] = _mm256_broadcastsi128_si256(_mm_loadu_si128(
                reinterpret_cast<const __m128i*>(LANE_INTERLEAVE.control[k][source])));
        }
    }
    for (std::int64_t line = 0; line < lines;
         ++line, in += 2 * PIXELS_PER_LINE, out += HEX_LINE_DIGITS + 2) {
        __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        __m256i red = _mm256_and_si256(_mm256_srli_epi16(pixels, 10), five_bits);
        __m256i green = _mm256_and_si256(_mm256_srli_epi16(pixels, 5), five_bits);
        __m256i blue = _mm256_and_si256(pixels, five_bits);
        __m256i red_green = _mm256_packus_epi16(red, green);
        __m256i blues = _mm256_packus_epi16(blue, blue);
        __m256i pairs[2][2];  // [lane bytes 0-15 or 16-23][digits of bytes 0-7 or 8-15]
        for (int k = 0; k < 2; ++k) {
            __m256i rgb = _mm256_or_si256(_mm256_shuffle_epi8(red_green, control[k][0]),
                                          _mm256_shuffle_epi8(blues, control[k][1]));
            __m256i low_index = _mm256_add_epi8(rgb, low_values);
            __m256i high_index = _mm256_sub_epi8(rgb, high_values);
            __m256i high = _mm256_or_si256(_mm256_shuffle_epi8(table[0], low_index),
                                           _mm256_shuffle_epi8(table[1], high_index));
            __m256i low = _mm256_or_si256(_mm256_shuffle_epi8(table[2], low_index),
                                          _mm256_shuffle_epi8(table[3], high_index));
            pairs[k][0] = _mm256_unpacklo_epi8(high, low);
            pairs[k][1] = _mm256_unpackhi_epi8(high, low);
        }
        // Each lane holds 48 digits as 16, 16 and 16 (pairs[0][0], [0][1],
        // [1][0]): the low lane digits 0-47, the high one 48-95.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(pairs[0][0], pairs[0][1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(pairs[1][0], pairs[0][0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                            _mm256_permute2x128_si256(pairs[0][1], pairs[1][0], 0x31));
        out[HEX_LINE_DIGITS] = '\r';
        out[HEX_LINE_DIGITS + 1] = '\n';
    }
    return out;
}

// For each of a line's 96 digits of 2-byte pixels, the byte of the channel
// vectors that holds its value: red at word p of the first vector, green at
// word 16 + p, blue at word p of the second (bit 6 of the index); and the
// shifts that bring red (the first 16 words) and green (the next) down.
struct FiveBitSource {
    alignas(64) std::uint8_t index[128];
    alignas(64) std::uint16_t shift[32];
    constexpr FiveBitSource() : index(), shift() {
        for (int word = 0; word < 32; ++word) shift[word] = word < 16 ? 10 : 5;
        for (int digit = 0; digit < 96; ++digit) {
            int pixel = digit / 6;
            int channel = digit / 2 % 3;
            index[digit] = static_cast<std::uint8_t>(channel == 0   ? 2 * pixel
                                                     : channel == 1 ? 32 + 2 * pixel
                                                                    : 64 + 2 * pixel);
        }
    }
};
constexpr FiveBitSource FIVE_BIT_SOURCE;

// Full lines of 2-byte pixels by AVX-512 VBMI: the 16 pixels twice in one
// register, red and green shifted down word by word and masked, blue masked
// in another; a two-source permute puts each digit's value in place, 32 is
// added at low digits, and one permute of the 64-entry table gives the
// digits; the last 32 with the line's end, in one store.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) char* lines_five_bit_avx512(
    const std::uint8_t* in, std::int64_t lines, char* out) {
    const __m512i table = _mm512_loadu_si512(static_cast<const void*>(FIVE_BIT_TABLE.digit));
    const __m512i line_end = _mm512_loadu_si512(static_cast<const void*>(LINE_END.bytes));
    const __m512i five_bits = _mm512_set1_epi16(31);
    const __m512i shifts = _mm512_loadu_si512(static_cast<const void*>(FIVE_BIT_SOURCE.shift));
    const __m512i low_digits = _mm512_set1_epi16(0x2000);
    const __m512i first_sources =
        _mm512_loadu_si512(static_cast<const void*>(FIVE_BIT_SOURCE.index));
    const __m512i last_sources =
        _mm512_loadu_si512(static_cast<const void*>(FIVE_BIT_SOURCE.index + 64));
    for (std::int64_t line = 0; line < lines;
         ++line, in += 2 * PIXELS_PER_LINE, out += HEX_LINE_DIGITS + 2) {
        __m512i pixels = _mm512_maskz_broadcast_i64x4(
            0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
        __m512i red_green = _mm512_and_si512(_mm512_srlv_epi16(pixels, shifts), five_bits);
        __m512i blue = _mm512_and_si512(pixels, five_bits);
        __m512i first = _mm512_permutex2var_epi8(red_green, first_sources, blue);
        __m512i last = _mm512_permutex2var_epi8(red_green, last_sources, blue);
        _mm512_storeu_si512(
            static_cast<void*>(out),
            _mm512_maskz_permutexvar_epi8(ALL, _mm512_or_si512(first, low_digits), table));
        _mm512_mask_storeu_epi8(
            out + 64, LAST_DIGITS_AND_END,
            _mm512_mask_permutexvar_epi8(line_end, LAST_DIGITS, _mm512_or_si512(last, low_digits),
                                         table));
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
        *out = bytes == 2   ? lines_five_bit_avx512(in, lines, *out)
               : bytes == 3 ? lines_avx512<3>(in, lines, *out)
                            : lines_avx512<4>(in, lines, *out);
        return lines;
    }
    if (processor_has_avx2()) {
        *out = bytes == 2   ? lines_five_bit_avx2(in, lines, *out)
               : bytes == 3 ? lines_avx2<3>(in, lines, *out)
                            : lines_avx2<4>(in, lines, *out);
        return lines;
    }
#endif
    if (processor_has_ssse3()) {
        *out = bytes == 2   ? lines_five_bit_ssse3(in, lines, *out)
               : bytes == 3 ? lines_ssse3<3>(in, lines, *out)
                            : lines_ssse3<4>(in, lines, *out);
        return lines;
    }
    return 0;
}

#endif

}  // namespace

bool fused_hex_fits(const ImageReader& reader) {
    const ChannelLayout& layout = reader.layout;
    if (reader.header.image_type == 2 && reader.bytes_per_pixel == 2) {
        return layout.red_mask == 0x7C00 && layout.green_mask == 0x03E0 &&
               layout.blue_mask == 0x001F && layout.red_shift == 10 && layout.green_shift == 5 &&
               layout.blue_shift == 0;
    }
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
    if (bytes == 2) return hex_five_bit_pixels(stored + done * 2, pixels - done, out);
    return hex_pixels(stored + done * bytes, bytes, pixels - done, out);
}

}  // namespace detail
}  // namespace tavrel
