#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tavrel/base/file_system.h>
#include <tavrel/base/memory.h>
#include <tavrel/base/processor.h>
#include <tavrel/image/image_reader.h>

#if TAVREL_SIMD_X86
#include <immintrin.h>
#elif TAVREL_SIMD_WASM
#include <tmmintrin.h>
#endif

namespace tavrel {

namespace {

std::uint16_t little16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

bool read_exactly(InputFile& file, std::uint8_t* data, std::size_t size) {
    return input_read(file, data, size) == static_cast<std::int64_t>(size);
}

std::int16_t trailing_zeros(std::uint32_t mask) {
    std::int16_t count = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++count;
    }
    return count;
}

detail::ChannelScale scale_for(std::uint32_t mask, std::int16_t shift) {
    detail::ChannelScale scale;
    scale.mask = static_cast<std::uint16_t>(mask & 0xFFFFu);
    scale.shift = shift;
    std::uint32_t shifted = static_cast<std::uint32_t>(scale.mask) >> shift;
    int bits = 0;
    while (shifted >> bits != 0) ++bits;
    scale.maximum = bits == 0 ? 0 : (1u << bits) - 1;
    scale.five_bit = bits <= 5;
    return scale;
}

std::uint8_t expand_channel(const detail::ChannelScale& scale, std::uint32_t pixel) {
    std::uint32_t value = (pixel & scale.mask) >> scale.shift;
    if (scale.five_bit) return EXPAND_5_TO_8[value];
    return static_cast<std::uint8_t>(value * 255u / scale.maximum);
}

#if TAVREL_SIMD_SSSE3
// Shuffle controls that interleave three 16-byte channel vectors (red, green,
// blue) into 48 bytes of red, green, blue triples: INTERLEAVE[out][channel].
struct Interleave {
    std::int8_t control[3][3][16];
    constexpr Interleave() : control() {
        for (int k = 0; k < 48; ++k) {
            for (int channel = 0; channel < 3; ++channel) {
                control[k / 16][channel][k % 16] =
                    static_cast<std::int8_t>(k % 3 == channel ? k / 3 : -1);
            }
        }
    }
};
constexpr Interleave INTERLEAVE;

// One channel of 16 pixels (two vectors of 16-bit values): masked, shifted,
// narrowed to bytes and looked up in EXPAND_5_TO_8 as two 16-entry halves.
// Index + 0x70 keeps 0-15 and sets bit 7 (a zero result) for 16-31; index - 16
// does the opposite for the high half.
TAVREL_TARGET_SSSE3 inline __m128i five_bit_channel(__m128i first, __m128i second, __m128i mask,
                                                    __m128i shift) {
    const __m128i low_half =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(EXPAND_5_TO_8.data()));
    const __m128i high_half =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(EXPAND_5_TO_8.data() + 16));
    __m128i values = _mm_packus_epi16(_mm_srl_epi16(_mm_and_si128(first, mask), shift),
                                      _mm_srl_epi16(_mm_and_si128(second, mask), shift));
    return _mm_or_si128(_mm_shuffle_epi8(low_half, _mm_add_epi8(values, _mm_set1_epi8(0x70))),
                        _mm_shuffle_epi8(high_half, _mm_sub_epi8(values, _mm_set1_epi8(16))));
}

// 2-byte pixels whose three channels have at most five bits each, 16 at a
// time: each channel as five_bit_channel gives it, then the three interleaved.
// Returns the pixels done; the rest go through the table by hand.
TAVREL_TARGET_SSSE3 std::int64_t unpack_two_byte_ssse3(const ImageReader& reader,
                                                       const std::uint8_t* in, std::int64_t count,
                                                       std::uint8_t* out) {
    const __m128i red_mask = _mm_set1_epi16(static_cast<short>(reader.scale[0].mask));
    const __m128i green_mask = _mm_set1_epi16(static_cast<short>(reader.scale[1].mask));
    const __m128i blue_mask = _mm_set1_epi16(static_cast<short>(reader.scale[2].mask));
    const __m128i red_shift = _mm_cvtsi32_si128(reader.scale[0].shift);
    const __m128i green_shift = _mm_cvtsi32_si128(reader.scale[1].shift);
    const __m128i blue_shift = _mm_cvtsi32_si128(reader.scale[2].shift);
    // Plain loads, not a lambda: a lambda would not inherit this function's target.
#define TAVREL_CONTROL(part, channel) \
    _mm_loadu_si128(reinterpret_cast<const __m128i*>(INTERLEAVE.control[part][channel]))
    const __m128i c00 = TAVREL_CONTROL(0, 0), c01 = TAVREL_CONTROL(0, 1),
                  c02 = TAVREL_CONTROL(0, 2);
    const __m128i c10 = TAVREL_CONTROL(1, 0), c11 = TAVREL_CONTROL(1, 1),
                  c12 = TAVREL_CONTROL(1, 2);
    const __m128i c20 = TAVREL_CONTROL(2, 0), c21 = TAVREL_CONTROL(2, 1),
                  c22 = TAVREL_CONTROL(2, 2);
#undef TAVREL_CONTROL
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
        __m128i red = five_bit_channel(first, second, red_mask, red_shift);
        __m128i green = five_bit_channel(first, second, green_mask, green_shift);
        __m128i blue = five_bit_channel(first, second, blue_mask, blue_shift);
        __m128i* rgb = reinterpret_cast<__m128i*>(out + 3 * i);
        _mm_storeu_si128(rgb, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, c00),
                                                        _mm_shuffle_epi8(green, c01)),
                                           _mm_shuffle_epi8(blue, c02)));
        _mm_storeu_si128(rgb + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, c10),
                                                            _mm_shuffle_epi8(green, c11)),
                                               _mm_shuffle_epi8(blue, c12)));
        _mm_storeu_si128(rgb + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, c20),
                                                            _mm_shuffle_epi8(green, c21)),
                                               _mm_shuffle_epi8(blue, c22)));
    }
    return i;
}

// Stored blue, green, red (and for 4-byte pixels an ignored fourth byte) to
// red, green, blue, 16 bytes at a time. Each store runs past its pixels into
// the next ones, which the next step overwrites; the last pixels go by hand.
TAVREL_TARGET_SSSE3 std::int64_t reorder_ssse3(const std::uint8_t* in, int bytes,
                                               std::int64_t count, std::uint8_t* out) {
    std::int64_t i = 0;
    if (bytes == 3) {
        const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
        for (; i + 6 <= count; i += 5) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(v, order));
        }
    } else {
        const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
        for (; i + 6 <= count; i += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(v, order));
        }
    }
    return i;
}
#endif

// True when the vector path serves every 2-byte row of the reader's layout
// (the tail pixels then go through expand_channel), so that it needs no table.
bool five_bit_path(const ImageReader& reader) {
#if TAVREL_SIMD_SSSE3
    return processor_has_ssse3() && reader.scale[0].five_bit && reader.scale[1].five_bit &&
           reader.scale[2].five_bit;
#else
    (void)reader;
    return false;
#endif
}

// Layouts of five-bit channels take the vector path where the processor has
// it, its last pixels by hand; others go through the reader's table, each
// pixel but the last copied as four bytes, the fourth overwritten by the next.
void unpack_two_byte(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
                     std::uint8_t* out) {
#if TAVREL_SIMD_SSSE3
    if (five_bit_path(reader)) {
        std::int64_t done = unpack_two_byte_ssse3(reader, in, count, out);
        in += 2 * done;
        out += 3 * done;
        for (std::int64_t i = done; i < count; ++i, in += 2, out += 3) {
            std::uint32_t pixel = little16(in);
            out[0] = expand_channel(reader.scale[0], pixel);
            out[1] = expand_channel(reader.scale[1], pixel);
            out[2] = expand_channel(reader.scale[2], pixel);
        }
        return;
    }
#endif
    for (std::int64_t i = 0; i + 1 < count; ++i, in += 2, out += 3) {
        std::memcpy(out, reader.two_byte_rgb[little16(in)], 4);
    }
    if (count > 0) std::memcpy(out, reader.two_byte_rgb[little16(in)], 3);
}

void unpack_general(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
                    std::uint8_t* out) {
    const ChannelLayout& layout = reader.layout;
    int bytes = reader.bytes_per_pixel;
    bool default_layout =
        layout.red_mask == 0xFF0000 && layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF;
    if (default_layout && bytes >= 3) {
        // Stored blue, green, red (and a fourth byte that is ignored).
        std::int64_t i = 0;
#if TAVREL_SIMD_SSSE3
        if (processor_has_ssse3()) {
            i = reorder_ssse3(in, bytes, count, out);
            in += i * bytes;
            out += i * 3;
        }
#endif
        for (; i < count; ++i, in += bytes, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        return;
    }
    for (std::int64_t i = 0; i < count; ++i, in += bytes, out += 3) {
        std::uint32_t word = 0;
        for (int b = bytes - 1; b >= 0; --b) word = (word << 8) | in[b];
        out[0] = static_cast<std::uint8_t>((word & layout.red_mask) >> layout.red_shift);
        out[1] = static_cast<std::uint8_t>((word & layout.green_mask) >> layout.green_shift);
        out[2] = static_cast<std::uint8_t>((word & layout.blue_mask) >> layout.blue_shift);
    }
}

// Grey pixels: the first byte of each (a second one is alpha).
void unpack_grey(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
                 std::uint8_t* out) {
    if (reader.bytes_per_pixel == 1) {
        std::memcpy(out, in, static_cast<std::size_t>(count));
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) out[i] = in[2 * i];
}

// Indices of 1 or 2 bytes into the map, less its first index; false at an
// index outside the map.
bool unpack_mapped(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
                   std::uint8_t* out) {
    std::uint32_t first = reader.header.colour_map_first;
    std::uint32_t length = reader.header.colour_map_length;
    bool wide = reader.bytes_per_pixel == 2;
    for (std::int64_t i = 0; i < count; ++i, out += 3) {
        std::uint32_t index = wide ? little16(in + 2 * i) : in[i];
        std::uint32_t entry = index - first;  // below first: wraps past length
        if (index < first || entry >= length) return false;
        std::memcpy(out, reader.colour_map[entry], 3);
    }
    return true;
}

// count pixels of the stored bytes at in, as output bytes at out.
Status unpack(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
              std::uint8_t* out) {
    if (reader.kind == PixelKind::GREY) {
        unpack_grey(reader, in, count, out);
        return STATUS_OK;
    }
    if (reader.kind == PixelKind::COLOUR_MAPPED) {
        if (reader.colour_map == nullptr) return STATUS_IO_FAILED;
        return unpack_mapped(reader, in, count, out) ? STATUS_OK : STATUS_IO_FAILED;
    }
    if (reader.bytes_per_pixel == 2) {
        if (reader.two_byte_rgb == nullptr && !five_bit_path(reader)) return STATUS_IO_FAILED;
        unpack_two_byte(reader, in, count, out);
    } else {
        unpack_general(reader, in, count, out);
    }
    return STATUS_OK;
}

// The kind an image type other than 2 gives (all_kinds), or its refusal
// with a reason that names the kind.
ImageStatus settle_kind(ImageReader& reader) {
    const ImageHeader& header = reader.header;
    std::uint8_t type = header.image_type;
    const char* kind = image_kind_name(type);
    char* reason = reader.reason;
    std::size_t size = sizeof reader.reason;
    if (type == 0) {
        std::snprintf(reason, size, "a TGA file of type 0, which holds no image data");
        return IMAGE_UNSUPPORTED_KIND;
    }
    switch (type) {
        case 1:
        case 9:
            reader.kind = PixelKind::COLOUR_MAPPED;
            break;
        case 2:
        case 10:
            reader.kind = PixelKind::TRUE_COLOUR;
            break;
        case 3:
        case 11:
            reader.kind = PixelKind::GREY;
            break;
        default:
            std::snprintf(reason, size, "a TGA image of type %d (%s), which is not supported", type,
                          kind);
            return IMAGE_UNSUPPORTED_KIND;
    }
    reader.run_length = (type & RUN_LENGTH_TYPE_BIT) != 0;
    if ((header.descriptor & IMAGE_INTERLEAVE_BITS) != 0) {
        std::snprintf(reason, size,
                      "a %s TGA image stored interleaved (descriptor bits 6-7), which is not "
                      "supported",
                      kind);
        return IMAGE_UNSUPPORTED_KIND;
    }
    if (reader.kind != PixelKind::TRUE_COLOUR && header.pixel_depth != 8 &&
        header.pixel_depth != 16) {
        std::snprintf(reason, size, "a %s TGA image of %d-bit pixels, which must have 8 or 16 bits",
                      kind, header.pixel_depth);
        return IMAGE_BAD_PIXEL_DEPTH;
    }
    if (reader.kind == PixelKind::COLOUR_MAPPED) {
        if (header.colour_map_type != 1 || header.colour_map_length == 0) {
            std::snprintf(reason, size, "a %s TGA image without a colour map", kind);
            return IMAGE_BAD_COLOUR_MAP;
        }
        int bits = header.colour_map_entry_bits;
        if (bits != 15 && bits != 16 && bits != 24 && bits != 32) {
            std::snprintf(reason, size,
                          "a %s TGA image whose colour-map entries have %d bits, not 15, 16, 24 "
                          "or 32",
                          kind, bits);
            return IMAGE_BAD_COLOUR_MAP;
        }
    }
    return IMAGE_OK;
}

// Reads the colour map, which follows the ID field, as red, green, blue per
// entry: 15- and 16-bit entries as 5-5-5 (red bits 10-14), 24- and 32-bit
// ones blue, green, red (then alpha).
ImageStatus read_colour_map(ImageReader& reader) {
    const ImageHeader& header = reader.header;
    std::size_t length = header.colour_map_length;
    reader.colour_map = static_cast<std::uint8_t(*)[3]>(memory_allocate(length * 3));
    if (reader.colour_map == nullptr) return IMAGE_NO_MEMORY;
    int entry_bytes = (header.colour_map_entry_bits + 7) / 8;
    std::uint8_t block[4096];
    std::size_t per_block = sizeof block / static_cast<std::size_t>(entry_bytes);
    for (std::size_t done = 0; done < length;) {
        std::size_t entries = std::min(per_block, length - done);
        if (!read_exactly(reader.file, block, entries * static_cast<std::size_t>(entry_bytes))) {
            if (reader.file.error == 0) {
                std::snprintf(reader.reason, sizeof reader.reason,
                              "the file ends inside its colour map");
            }
            return IMAGE_IO_FAILED;
        }
        for (std::size_t i = 0; i < entries; ++i, ++done) {
            const std::uint8_t* in = block + i * static_cast<std::size_t>(entry_bytes);
            std::uint8_t* rgb = reader.colour_map[done];
            if (entry_bytes == 2) {
                std::uint32_t value = little16(in);
                rgb[0] = EXPAND_5_TO_8[(value >> 10) & 31];
                rgb[1] = EXPAND_5_TO_8[(value >> 5) & 31];
                rgb[2] = EXPAND_5_TO_8[value & 31];
            } else {
                rgb[0] = in[2];
                rgb[1] = in[1];
                rgb[2] = in[0];
            }
        }
    }
    return IMAGE_OK;
}

// Run-length rows: the bytes of the next stored row into the row buffer,
// the row's starting place kept in the index the first time it is decoded.
bool take_bytes(InputFile& file, std::uint8_t* data, std::size_t size) {
    const std::uint8_t* held = input_take(file, size);
    if (held == nullptr) return read_exactly(file, data, size);
    std::memcpy(data, held, size);
    return true;
}

// Run-length rows are written eight bytes at a time: a store may pass the
// last pixel by up to RUN_SPILL bytes, which the next pixels overwrite (the
// row buffer has room for them at its end).
constexpr std::size_t RUN_SPILL = 8;

// count copies of the pixel at `value` at out.
template <std::size_t BYTES>
void repeat_fixed(std::uint8_t* out, const std::uint8_t* value, std::size_t count) {
    std::uint8_t pattern[8];
    for (std::size_t k = 0; k < sizeof pattern; ++k) pattern[k] = value[k % BYTES];
    constexpr std::size_t PER_STORE = sizeof pattern / BYTES;  // 8, 4, 2 or 2 pixels
    for (std::size_t i = 0; i < count; i += PER_STORE) {
        std::memcpy(out + i * BYTES, pattern, sizeof pattern);
    }
}

void repeat_pixel(std::uint8_t* out, const std::uint8_t* value, std::size_t bytes,
                  std::size_t count) {
    switch (bytes) {
        case 1:
            repeat_fixed<1>(out, value, count);
            break;
        case 2:
            repeat_fixed<2>(out, value, count);
            break;
        case 3:
            repeat_fixed<3>(out, value, count);
            break;
        case 4:
            repeat_fixed<4>(out, value, count);
            break;
        default:  // pixels of no bytes
            break;
    }
}

// size bytes from in to out, eight at a time: up to 7 bytes more are read
// (the caller holds them) and written (RUN_SPILL).
void copy_spilling(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    for (std::size_t k = 0; k < size; k += 8) std::memcpy(out + k, in + k, 8);
}

// The packet bytes of a row: taken from the input buffer in place while it
// holds a whole packet's worth, else through reads (a packet across the
// buffer's end, the file's last bytes).
class PacketBytes {
  public:
    explicit PacketBytes(InputFile& file) : file_(file) { refetch(); }
    ~PacketBytes() { commit(); }
    // True when the buffer holds at least size bytes ahead.
    bool held(std::size_t size) const { return static_cast<std::size_t>(end_ - next_) >= size; }
    const std::uint8_t* in_place(std::size_t size) {
        const std::uint8_t* bytes = next_;
        next_ += size;
        return bytes;
    }
    const std::uint8_t* cursor() const { return next_; }
    const std::uint8_t* end() const { return end_; }
    void advance_to(const std::uint8_t* next) { next_ = next; }
    bool read(std::uint8_t* data, std::size_t size) {
        commit();
        bool done = take_bytes(file_, data, size);
        refetch();
        return done;
    }

  private:
    void commit() {
        if (next_ != start_) (void)input_take(file_, static_cast<std::size_t>(next_ - start_));
        start_ = next_;
    }
    void refetch() {
        std::size_t size = 0;
        start_ = next_ = input_held(file_, &size);
        end_ = start_ + size;
    }
    InputFile& file_;
    const std::uint8_t* start_ = nullptr;
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

constexpr std::size_t PACKET_MOST = 1 + 128 * MAX_BYTES_PER_PIXEL;

// Packets of BYTES-byte pixels decoded in place while the buffer holds a
// whole packet and the bytes read past it, until the row is whole or a
// packet runs on into the next row (its rest then kept in *run).
template <std::size_t BYTES>
const std::uint8_t* decode_in_place(const std::uint8_t* in, const std::uint8_t* end,
                                    std::uint8_t** out, std::uint32_t* left,
                                    detail::RunState* run) {
    std::uint8_t* to = *out;
    std::uint32_t remaining = *left;
    while (remaining > 0 && static_cast<std::size_t>(end - in) >= PACKET_MOST + 8) {
        std::uint8_t packet = *in++;
        std::uint32_t count = (packet & ~RUN_PACKET_BIT) + 1u;
        std::uint32_t pixels = std::min(count, remaining);
        bool repeats = (packet & RUN_PACKET_BIT) != 0;
        if (repeats) {
            repeat_fixed<BYTES>(to, in, pixels);
        } else {
            copy_spilling(to, in, pixels * BYTES);
        }
        to += pixels * BYTES;
        remaining -= pixels;
        if (count > pixels) {  // on into the next row
            run->left = static_cast<std::uint8_t>(count - pixels);
            run->run = repeats;
            if (repeats) std::memcpy(run->value, in, BYTES);
        }
        in += repeats ? BYTES : pixels * BYTES;
    }
    *out = to;
    *left = remaining;
    return in;
}

bool decode_next_row(ImageReader& reader) {
    detail::RunState& run = reader.run;
    std::int32_t row = reader.next_row;
    if (row == reader.rows_indexed) {
        reader.row_states[row] = run;
        reader.row_states[row].position = input_position(reader.file);
        ++reader.rows_indexed;
    }
    reader.next_row = -1;  // unknown until the row is whole
    std::size_t bytes = static_cast<std::size_t>(reader.bytes_per_pixel);
    std::uint8_t* out = reader.row_buffer;
    {
        PacketBytes packets(reader.file);
        for (std::uint32_t left = reader.width; left > 0;) {
            // Whole packets, with the bytes read past them, in the buffer.
            if (run.left == 0 && bytes != 0 && packets.held(PACKET_MOST + 8)) {
                const std::uint8_t* in = packets.cursor();
                switch (bytes) {
                    case 1:
                        in = decode_in_place<1>(in, packets.end(), &out, &left, &run);
                        break;
                    case 2:
                        in = decode_in_place<2>(in, packets.end(), &out, &left, &run);
                        break;
                    case 3:
                        in = decode_in_place<3>(in, packets.end(), &out, &left, &run);
                        break;
                    default:  // 4
                        in = decode_in_place<4>(in, packets.end(), &out, &left, &run);
                        break;
                }
                packets.advance_to(in);
                continue;
            }
            if (run.left == 0) {
                std::uint8_t packet = 0;
                if (packets.held(PACKET_MOST)) {
                    packet = *packets.in_place(1);
                } else if (!packets.read(&packet, 1)) {
                    return false;
                }
                run.left = static_cast<std::uint8_t>((packet & ~RUN_PACKET_BIT) + 1);
                run.run = (packet & RUN_PACKET_BIT) != 0;
                if (run.run && bytes != 0) {
                    if (packets.held(bytes)) {
                        std::memcpy(run.value, packets.in_place(bytes), bytes);
                    } else if (!packets.read(run.value, bytes)) {
                        return false;
                    }
                }
            }
            std::uint32_t pixels = std::min<std::uint32_t>(run.left, left);
            std::size_t size = pixels * bytes;
            if (run.run) {
                repeat_pixel(out, run.value, bytes, pixels);
            } else if (size == 0) {
                // pixels of no bytes: nothing to copy
            } else if (packets.held(size)) {
                std::memcpy(out, packets.in_place(size), size);
            } else if (!packets.read(out, size)) {
                return false;
            }
            out += size;
            run.left = static_cast<std::uint8_t>(run.left - pixels);
            left -= pixels;
        }
    }
    if (row + 1 == reader.height && run.left != 0) {
        std::snprintf(reader.reason, sizeof reader.reason, "%s", IMAGE_PACKET_PAST_IMAGE);
        return false;
    }
    reader.next_row = row + 1;
    return true;
}

// Row `row` into the row buffer: from where the decoder stands, from the
// index, or decoded on from the last row indexed.
bool decode_row(ImageReader& reader, std::int32_t row) {
    if (row != reader.next_row) {
        std::int32_t from = row < reader.rows_indexed ? row : reader.rows_indexed - 1;
        if (row < reader.rows_indexed || reader.next_row < 0 || reader.next_row > row) {
            const detail::RunState& state = reader.row_states[from];
            std::int64_t distance = static_cast<std::int64_t>(state.position) -
                                    static_cast<std::int64_t>(input_position(reader.file));
            if (distance != 0 && input_move(reader.file, distance) != STATUS_OK) return false;
            reader.run = state;
            reader.next_row = from;
        }
        while (reader.next_row < row) {
            if (!decode_next_row(reader)) return false;
        }
    }
    return decode_next_row(reader);
}

// unpack, the reason of a fault of the data kept.
Status unpack_checked(ImageReader& reader, const std::uint8_t* in, std::int64_t count,
                      std::uint8_t* out) {
    Status status = unpack(reader, in, count, out);
    if (status != STATUS_OK && reader.kind == PixelKind::COLOUR_MAPPED) {
        std::snprintf(reader.reason, sizeof reader.reason, "%s", IMAGE_INDEX_OUTSIDE_MAP);
    }
    return status;
}

}  // namespace

const char* image_status_name(ImageStatus status) {
    switch (status) {
        case IMAGE_OK:
            return "IMAGE_OK";
        case IMAGE_NO_MEMORY:
            return "IMAGE_NO_MEMORY";
        case IMAGE_IO_FAILED:
            return "IMAGE_IO_FAILED";
        case IMAGE_BAD_LAYOUT:
            return "IMAGE_BAD_LAYOUT";
        case IMAGE_BAD_PIXEL_SIZE:
            return "IMAGE_BAD_PIXEL_SIZE";
        case IMAGE_NOT_TRUE_COLOUR:
            return "IMAGE_NOT_TRUE_COLOUR";
        case IMAGE_UNSUPPORTED_KIND:
            return "IMAGE_UNSUPPORTED_KIND";
        case IMAGE_BAD_PIXEL_DEPTH:
            return "IMAGE_BAD_PIXEL_DEPTH";
        case IMAGE_BAD_COLOUR_MAP:
            return "IMAGE_BAD_COLOUR_MAP";
    }
    return "(not an image status)";
}

ImageHeader image_decode_header(const std::uint8_t bytes[IMAGE_HEADER_SIZE]) {
    ImageHeader header;
    header.id_length = bytes[0];
    header.colour_map_type = bytes[1];
    header.image_type = bytes[2];
    header.colour_map_first = little16(bytes + 3);
    header.colour_map_length = little16(bytes + 5);
    header.colour_map_entry_bits = bytes[7];
    header.x_origin = little16(bytes + 8);
    header.y_origin = little16(bytes + 10);
    header.width = little16(bytes + 12);
    header.height = little16(bytes + 14);
    header.pixel_depth = bytes[16];
    header.descriptor = bytes[17];
    return header;
}

const char* image_kind_name(std::uint8_t image_type) {
    switch (image_type) {
        case 0:
            return "no image data";
        case 1:
            return "colour-mapped";
        case 2:
            return "true-colour";
        case 3:
            return "grey";
        case 9:
            return "run-length colour-mapped";
        case 10:
            return "run-length true-colour";
        case 11:
            return "run-length grey";
        case 32:
            return "Huffman and delta coded colour-mapped";
        case 33:
            return "Huffman, delta and run-length coded colour-mapped";
    }
    return "unknown kind";
}

ImageStatus image_open(ImageReader& reader, const char* name) {
    (void)image_close(reader);
    reader.reason[0] = '\0';
    if (input_open(reader.file, name) != STATUS_OK) return IMAGE_IO_FAILED;
    InputFile& file = reader.file;

    std::uint8_t header_bytes[IMAGE_HEADER_SIZE];
    if (!read_exactly(file, header_bytes, sizeof header_bytes)) return IMAGE_IO_FAILED;
    reader.header = image_decode_header(header_bytes);
    const ImageHeader& header = reader.header;
    if (header.id_length != 0 && !read_exactly(file, reader.id_field, header.id_length)) {
        return IMAGE_IO_FAILED;
    }

    // The colour map is skipped by position, never read.
    std::uint64_t entry_bytes = (static_cast<std::uint64_t>(header.colour_map_entry_bits) + 7) / 8;
    reader.data_offset = IMAGE_HEADER_SIZE + static_cast<std::uint64_t>(header.id_length) +
                         header.colour_map_length * entry_bytes;
    if (header.image_type != 2) {
        ImageStatus kind = reader.all_kinds ? settle_kind(reader) : IMAGE_NOT_TRUE_COLOUR;
        if (kind != IMAGE_OK) {
            (void)image_close(reader);
            return kind;
        }
        // The other kinds follow the format: colour-map type 0 means no map,
        // whatever its other fields say. (Type 2 keeps its own rule: the
        // fields are counted whatever the type, as tavrel always has.)
        if (header.colour_map_type == 0) {
            reader.data_offset = IMAGE_HEADER_SIZE + static_cast<std::uint64_t>(header.id_length);
        }
    }

    reader.width = header.width;
    reader.height = header.height;
    reader.bytes_per_pixel = static_cast<std::int16_t>((header.pixel_depth + 7) / 8);
    if (reader.bytes_per_pixel > MAX_BYTES_PER_PIXEL) {
        (void)image_close(reader);
        return IMAGE_BAD_PIXEL_SIZE;
    }
    reader.row_bytes = static_cast<std::uint32_t>(reader.bytes_per_pixel) * reader.width;

    // Exactly one row, so that a read or unpacking step past it would show;
    // an empty row still gets a byte, so that "no buffer" means no memory.
    // Run-length rows are decoded into it with stores that may pass the end.
    std::size_t room =
        static_cast<std::size_t>(reader.row_bytes) + (reader.run_length ? RUN_SPILL : 0);
    reader.row_buffer = static_cast<std::uint8_t*>(memory_allocate(room == 0 ? 1u : room));
    if (reader.row_buffer == nullptr) return IMAGE_NO_MEMORY;
    if (reader.kind == PixelKind::COLOUR_MAPPED) {
        ImageStatus map = read_colour_map(reader);
        if (map != IMAGE_OK) return map;
    }
    if (reader.run_length) {
        // Row 0 starts at the pixel data with no packet in hand; the file is
        // moved there by the first row read.
        std::size_t rows = reader.height == 0 ? 1u : reader.height;
        reader.row_states =
            static_cast<detail::RunState*>(memory_allocate(rows * sizeof(detail::RunState)));
        if (reader.row_states == nullptr) return IMAGE_NO_MEMORY;
        reader.row_states[0] = detail::RunState{};
        reader.row_states[0].position = reader.data_offset;
        reader.rows_indexed = 1;
        reader.next_row = -1;
    }
    return setup_channel_layout(reader);
}
ImageStatus setup_channel_layout(ImageReader& reader) {
    ChannelLayout& layout = reader.layout;
    int id_length = reader.header.id_length;
    bool has_block = image_has_layout_block(reader);
    if (!has_block) {
        reader.aspect = PixelAspect{800, 1024};
        if (reader.bytes_per_pixel <= 2) {
            layout = ChannelLayout{0x7C00, 0x03E0, 0x001F, 10, 5, 0};
        } else {
            layout = ChannelLayout{0xFF0000, 0xFF00, 0xFF, 16, 8, 0};
        }
    } else {
        int n = reader.bytes_per_pixel;
        // The block's missing bytes are not in the file: refuse it.
        if (id_length < 6 + 3 * n) return IMAGE_BAD_LAYOUT;
        std::uint32_t masks[3];
        for (int channel = 0; channel < 3; ++channel) {
            masks[channel] = 0;
            for (int b = 0; b < n; ++b) {
                masks[channel] |= static_cast<std::uint32_t>(reader.id_field[2 + channel * n + b])
                                  << (8 * b);
            }
            // A zero mask has no lowest set bit: no shift can bring it to bit 0.
            // Other kinds take only the block's aspect, and no mask.
            if (masks[channel] == 0 && reader.kind == PixelKind::TRUE_COLOUR) {
                return IMAGE_BAD_LAYOUT;
            }
        }
        if (reader.kind == PixelKind::TRUE_COLOUR) {
            layout.red_mask = masks[0];
            layout.green_mask = masks[1];
            layout.blue_mask = masks[2];
            layout.red_shift = trailing_zeros(masks[0]);
            layout.green_shift = trailing_zeros(masks[1]);
            layout.blue_shift = trailing_zeros(masks[2]);
        } else {
            layout = ChannelLayout{0xFF0000, 0xFF00, 0xFF, 16, 8, 0};  // not used
        }
        const std::uint8_t* ratio = reader.id_field + 2 + 3 * n;
        reader.aspect.numerator = static_cast<std::int16_t>(little16(ratio));
        reader.aspect.denominator = static_cast<std::int16_t>(little16(ratio + 2));
        if (reader.aspect.denominator > ASPECT_DENOMINATOR_LIMIT) {
            reader.aspect = PixelAspect{800, 1024};
        }
    }
    reader.scale[0] = scale_for(layout.red_mask, layout.red_shift);
    reader.scale[1] = scale_for(layout.green_mask, layout.green_shift);
    reader.scale[2] = scale_for(layout.blue_mask, layout.blue_shift);
    memory_release(reader.two_byte_rgb);
    reader.two_byte_rgb = nullptr;
    if (reader.kind != PixelKind::TRUE_COLOUR) {
        layout = ChannelLayout{0xFF0000, 0xFF00, 0xFF, 16, 8, 0};  // not used
        return IMAGE_OK;
    }
    if (reader.bytes_per_pixel == 2 && !five_bit_path(reader)) {
        reader.two_byte_rgb =
            static_cast<std::uint8_t(*)[4]>(memory_allocate(sizeof(std::uint8_t[65536][4])));
        if (reader.two_byte_rgb == nullptr) return IMAGE_NO_MEMORY;
        for (std::uint32_t pixel = 0; pixel < 65536; ++pixel) {
            std::uint8_t* rgb = reader.two_byte_rgb[pixel];
            rgb[0] = expand_channel(reader.scale[0], pixel);
            rgb[1] = expand_channel(reader.scale[1], pixel);
            rgb[2] = expand_channel(reader.scale[2], pixel);
            rgb[3] = 0;
        }
    }
    return IMAGE_OK;
}

Status image_close(ImageReader& reader) {
    input_close(reader.file);
    memory_release(reader.row_buffer);
    reader.row_buffer = nullptr;
    memory_release(reader.two_byte_rgb);
    reader.two_byte_rgb = nullptr;
    memory_release(reader.colour_map);
    reader.colour_map = nullptr;
    memory_release(reader.row_states);
    reader.row_states = nullptr;
    reader.rows_indexed = 0;
    reader.next_row = 0;
    reader.run = detail::RunState{};
    reader.kind = PixelKind::TRUE_COLOUR;
    reader.run_length = false;
    return STATUS_OK;
}

FileIdentity image_input_file(const ImageReader& reader) {
    if (reader.file.descriptor < 0) return FileIdentity{};
    return file_identity_of_descriptor(reader.file.descriptor);
}

bool image_has_layout_block(const ImageReader& reader) {
    return reader.header.id_length >= 2 && little16(reader.id_field) == LAYOUT_MARKER;
}

int image_components(const ImageReader& reader) {
    return reader.kind == PixelKind::GREY ? 1 : 3;
}

const char* image_reason(const ImageReader& reader) {
    return reader.reason[0] != '\0' ? reader.reason : nullptr;
}

int image_error(const ImageReader& reader) {
    return reader.file.error;
}

ImageReader::~ImageReader() {
    (void)image_close(*this);
}

namespace {

// Columns first..last of a row (none when first is last + 1): how many, and
// the bytes of the stored row before them; false when they lie outside it.
struct ColumnSpan {
    std::int64_t count = 0;
    std::size_t skipped = 0;
};

bool column_span(const ImageReader& reader, std::int32_t first, std::int32_t last,
                 ColumnSpan* span) {
    if (first < 0 || last >= static_cast<std::int32_t>(reader.width) || first > last + 1) {
        return false;
    }
    span->count = static_cast<std::int64_t>(last) - first + 1;
    span->skipped =
        static_cast<std::size_t>(first) * static_cast<std::size_t>(reader.bytes_per_pixel);
    return true;
}

}  // namespace

Status image_read_stored_row(ImageReader& reader, std::int32_t first_column,
                             std::int32_t last_column, std::int32_t row,
                             const std::uint8_t** stored) {
    // Requests the row buffer cannot serve are refused, never overrun.
    if (reader.file.descriptor < 0 || reader.row_buffer == nullptr) return STATUS_IO_FAILED;
    ColumnSpan span;
    if (!column_span(reader, first_column, last_column, &span) || row < 0 ||
        row >= static_cast<std::int32_t>(reader.height)) {
        return STATUS_IO_FAILED;
    }
    reader.reason[0] = '\0';
    if (reader.run_length) {
        if (!decode_row(reader, row)) return STATUS_IO_FAILED;
        *stored = reader.row_buffer + span.skipped;
        return STATUS_OK;
    }
    std::int64_t target = static_cast<std::int64_t>(reader.data_offset) +
                          static_cast<std::int64_t>(row) * reader.row_bytes +
                          static_cast<std::int64_t>(span.skipped);
    std::int64_t current = static_cast<std::int64_t>(input_position(reader.file));
    if (current != target && input_move(reader.file, target - current) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    std::size_t size =
        static_cast<std::size_t>(span.count) * static_cast<std::size_t>(reader.bytes_per_pixel);
    // Where the input buffer holds them, else read into the row buffer.
    *stored = size > 0 ? input_take(reader.file, size) : reader.row_buffer;
    if (*stored == nullptr) {
        if (!read_exactly(reader.file, reader.row_buffer, size)) return STATUS_IO_FAILED;
        *stored = reader.row_buffer;
    }
    return STATUS_OK;
}

Status image_read_row(ImageReader& reader, std::int32_t first_column, std::int32_t last_column,
                      std::int32_t row, std::uint8_t* out) {
    const std::uint8_t* stored = nullptr;
    Status status = image_read_stored_row(reader, first_column, last_column, row, &stored);
    if (status != STATUS_OK) return status;
    return unpack_checked(reader, stored, static_cast<std::int64_t>(last_column) - first_column + 1,
                          out);
}

bool image_can_read_rows_at(const ImageReader& reader) {
    return !reader.run_length && input_can_read_at(reader.file);
}

bool image_rows_in_file(const ImageReader& reader) {
    if (!image_can_read_rows_at(reader)) return false;
    std::int64_t size = input_size(reader.file);
    // Under 2^35 (65,535 rows of at most 65,535 pixels of 4 bytes).
    std::uint64_t end = reader.data_offset + std::uint64_t{reader.height} * reader.row_bytes;
    return size >= 0 && end <= static_cast<std::uint64_t>(size);
}

std::int64_t image_read_rows_at(const ImageReader& reader, std::int32_t row, std::int32_t rows,
                                std::uint8_t* raw) {
    // Run-length rows lie nowhere that can be computed. (A pipe fails the
    // read itself: the seam refuses it, at no cost to a file.)
    if (reader.file.descriptor < 0 || reader.run_length || row < 0 || rows < 0 ||
        static_cast<std::int64_t>(row) + rows > reader.height) {
        errno = EINVAL;
        return -1;
    }
    std::uint64_t start = reader.data_offset + static_cast<std::uint64_t>(row) * reader.row_bytes;
    std::size_t size = static_cast<std::size_t>(rows) * reader.row_bytes;
    return input_read_at(reader.file, raw, size, start);
}

Status image_unpack_row(const ImageReader& reader, const std::uint8_t* raw_row,
                        std::int32_t first_column, std::int32_t last_column, std::uint8_t* out) {
    ColumnSpan span;
    if (!column_span(reader, first_column, last_column, &span)) return STATUS_IO_FAILED;
    return unpack(reader, raw_row + span.skipped, span.count, out);
}

Status image_resume(ImageReader& reader) {
    return input_resume(reader.file);
}

}  // namespace tavrel
