#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tavrel/base/file_system.h>
#include <tavrel/base/memory.h>
#include <tavrel/base/processor.h>
#include <tavrel/image/image_reader.h>

#if TAVREL_SIMD_X86
#include <immintrin.h>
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

#if TAVREL_SIMD_X86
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
__attribute__((target("ssse3"))) inline __m128i five_bit_channel(__m128i first, __m128i second,
                                                                 __m128i mask, __m128i shift) {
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
__attribute__((target("ssse3"))) std::int64_t unpack_two_byte_ssse3(const ImageReader& reader,
                                                                    const std::uint8_t* in,
                                                                    std::int64_t count,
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
__attribute__((target("ssse3"))) std::int64_t reorder_ssse3(const std::uint8_t* in, int bytes,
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
#if TAVREL_SIMD_X86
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
#if TAVREL_SIMD_X86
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
#if TAVREL_SIMD_X86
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

// count pixels of the stored bytes at in, as red, green, blue at out.
Status unpack(const ImageReader& reader, const std::uint8_t* in, std::int64_t count,
              std::uint8_t* out) {
    if (reader.bytes_per_pixel == 2) {
        if (reader.two_byte_rgb == nullptr && !five_bit_path(reader)) return STATUS_IO_FAILED;
        unpack_two_byte(reader, in, count, out);
    } else {
        unpack_general(reader, in, count, out);
    }
    return STATUS_OK;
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

ImageStatus image_open(ImageReader& reader, const char* name) {
    (void)image_close(reader);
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
        (void)image_close(reader);
        return IMAGE_NOT_TRUE_COLOUR;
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
    reader.row_buffer = static_cast<std::uint8_t*>(
        memory_allocate(reader.row_bytes == 0 ? 1u : static_cast<std::size_t>(reader.row_bytes)));
    if (reader.row_buffer == nullptr) return IMAGE_NO_MEMORY;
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
            if (masks[channel] == 0) return IMAGE_BAD_LAYOUT;
        }
        layout.red_mask = masks[0];
        layout.green_mask = masks[1];
        layout.blue_mask = masks[2];
        layout.red_shift = trailing_zeros(masks[0]);
        layout.green_shift = trailing_zeros(masks[1]);
        layout.blue_shift = trailing_zeros(masks[2]);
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
    return STATUS_OK;
}

FileIdentity image_input_file(const ImageReader& reader) {
    if (reader.file.descriptor < 0) return FileIdentity{};
    return file_identity_of_descriptor(reader.file.descriptor);
}

bool image_has_layout_block(const ImageReader& reader) {
    return reader.header.id_length >= 2 && little16(reader.id_field) == LAYOUT_MARKER;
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

Status image_read_row(ImageReader& reader, std::int32_t first_column, std::int32_t last_column,
                      std::int32_t row, std::uint8_t* out) {
    // Requests the row buffer cannot serve are refused, never overrun.
    if (reader.file.descriptor < 0 || reader.row_buffer == nullptr) return STATUS_IO_FAILED;
    ColumnSpan span;
    if (!column_span(reader, first_column, last_column, &span) || row < 0 ||
        row >= static_cast<std::int32_t>(reader.height)) {
        return STATUS_IO_FAILED;
    }
    std::int64_t target = static_cast<std::int64_t>(reader.data_offset) +
                          static_cast<std::int64_t>(row) * reader.row_bytes +
                          static_cast<std::int64_t>(span.skipped);
    std::int64_t current = static_cast<std::int64_t>(input_position(reader.file));
    if (current != target && input_move(reader.file, target - current) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    std::int64_t count = span.count;
    std::size_t size =
        static_cast<std::size_t>(count) * static_cast<std::size_t>(reader.bytes_per_pixel);
    // Unpacked where the input buffer holds it, else read into the row buffer.
    const std::uint8_t* stored = size > 0 ? input_take(reader.file, size) : reader.row_buffer;
    if (stored == nullptr) {
        if (!read_exactly(reader.file, reader.row_buffer, size)) return STATUS_IO_FAILED;
        stored = reader.row_buffer;
    }
    return unpack(reader, stored, count, out);
}

bool image_can_read_rows_at(const ImageReader& reader) {
    return input_can_read_at(reader.file);
}

std::int64_t image_read_rows_at(const ImageReader& reader, std::int32_t row, std::int32_t rows,
                                std::uint8_t* raw) {
    // (A pipe fails the read itself: the seam refuses it, at no cost to a file.)
    if (reader.file.descriptor < 0 || row < 0 || rows < 0 ||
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
