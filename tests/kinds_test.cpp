// The TGA kinds besides uncompressed true colour: colour-mapped, grey and
// run-length images, opened with all_kinds. Each kind's pixels as the
// format defines them, rows in any order, the faults of the data with their
// reasons, the origin honoured, and nothing changed with the option off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tavrel/convert/convert.h>
#include <tavrel/image/image_reader.h>

#include "test_support.h"

using namespace tavrel;

namespace {

// Pairs a reader with the result of opening it. The status starts as a failure, so an Opened that
// open_kinds has not filled cannot pass a check for IMAGE_OK.
struct Opened {
    ImageReader reader;
    ImageStatus status = IMAGE_IO_FAILED;
};

// Fills the caller's Opened in place. all_kinds is set before image_open because the file's kind
// is accepted or refused while opening: with the option off, a grey file would not get as far as
// its first row.
void open_kinds(Opened& opened, const std::string& path) {
    opened.reader.all_kinds = true;
    opened.status = image_open(opened.reader, path.c_str());
}

// Builds a fixture from the header fields that vary between kinds and leaves the others at their
// defaults. The pixel bytes are not measured against width, height and depth, so a test can pass
// too few of them, or run-length packets, as they stand.
TgaFixture kind(std::uint8_t type, std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                Bytes pixels) {
    TgaFixture fixture;
    fixture.image_type = type;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = depth;
    fixture.pixels = std::move(pixels);
    return fixture;
}

// Adds a colour map to what kind() builds. The first parameter is the index that selects the map's
// first entry, so with first = 5 and two entries the valid indices are 5 and 6.
TgaFixture mapped(std::uint8_t type, std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                  Bytes pixels, std::uint8_t entry_bits, Bytes map, std::uint16_t first = 0) {
    TgaFixture fixture = kind(type, width, height, depth, std::move(pixels));
    fixture.colour_map_type = 1;
    fixture.colour_map_first = first;
    fixture.colour_map_entry_bits = entry_bits;
    // Counts whole entries, each rounded up to full bytes: 15 bits take (15 + 7) / 8 = 2 bytes,
    // and 9 map bytes at 24 bits make 3 entries. entry_bits must be at least 1, or this divides by
    // zero. The size has to be read before the map is moved from on the next line.
    fixture.colour_map_length = static_cast<std::uint16_t>(map.size() / ((entry_bits + 7u) / 8u));
    fixture.colour_map = std::move(map);
    return fixture;
}

// The text is copied into the returned string before the local buffer goes out of scope, so
// callers may keep the result.
std::string failure_text(const Conversion& conversion) {
    char buffer[256];
    return convert_failure_text(conversion, buffer, sizeof buffer);
}

// A test's own run-length coder: runs of 3 or more equal pixels as run
// packets, the rest as raw packets, at most 128 pixels a packet, packets
// running on across rows.
Bytes run_length(const Bytes& stored, int pixel_bytes) {
    Bytes out;
    std::size_t bytes = static_cast<std::size_t>(pixel_bytes);
    // From here on positions and lengths count pixels, not bytes; same and append turn them into
    // byte offsets. pixel_bytes must not be zero, and bytes beyond the last whole pixel would be
    // dropped.
    std::size_t pixels = stored.size() / bytes;
    // Compares whole pixels, since two pixels that share their first byte may still differ in a
    // later one.
    auto same = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < bytes; ++k) {
            if (stored[a * bytes + k] != stored[b * bytes + k]) return false;
        }
        return true;
    };
    auto append = [&](std::size_t first, std::size_t count) {
        for (std::size_t k = first * bytes; k < (first + count) * bytes; ++k) {
            out.push_back(stored[k]);
        }
    };
    std::size_t i = 0;
    // Each pass writes one packet and moves i past the pixels it covers. Both branches advance by
    // at least one pixel, so the loop ends, and empty input gives empty output.
    while (i < pixels) {
        std::size_t run = 1;
        while (i + run < pixels && run < 128 && same(i, i + run)) ++run;
        // A pair of equal pixels is left to the raw branch, so a run packet stands for 3 to 128
        // pixels.
        if (run >= 3) {
            // The top bit marks a run and the low seven bits hold the length less one: 3 pixels
            // give 0x82 and 128 give 0xFF. The pixel's value then follows once, whatever the
            // length.
            out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
            append(i, 1);
            i += run;
            continue;
        }
        // The pixel at i goes in unchecked: the run counted above was shorter than 3, so no run
        // packet can start there.
        std::size_t raw = 1;
        // The raw packet grows until three equal pixels lie ahead, which the next pass then packs
        // as a run. For the one-byte pixels 1 2 5 5 5 it stops at raw = 2, and the output is 01 01
        // 02 82 05. The test of i + raw + 2 against pixels keeps the look-ahead inside the data.
        while (
            i + raw < pixels && raw < 128 &&
            !(i + raw + 2 < pixels && same(i + raw, i + raw + 1) && same(i + raw, i + raw + 2))) {
            ++raw;
        }
        // raw is at most 128, so the header is at most 0x7F and its top bit stays clear, which is
        // what tells it from a run.
        out.push_back(static_cast<std::uint8_t>(raw - 1));
        append(i, raw);
        i += raw;
    }
    return out;
}

// Pixels with runs of every length, so that packets of both sorts cross rows.
Bytes patterned(std::size_t pixels, int bytes) {
    Bytes out;
    // A fixed seed makes the data the same on every run of the test, and the unsigned arithmetic
    // below wraps modulo 2^32 by definition.
    std::uint32_t value = 7;
    // The header has no increment because the inner loop advances i together with n; both loops
    // stop at the wanted number of pixels, which may cut the last run short.
    for (std::size_t i = 0; i < pixels;) {
        // Lengths run from 1 to 200, so some exceed the 128 pixels a packet can hold. The seed 7
        // gives 1 + 0 % 200 = 1, and the value after it gives 71.
        std::size_t length = 1 + (value >> 3) % 200;
        value = value * 1103515245u + 12345u;
        for (std::size_t n = 0; n < length && i < pixels; ++n, ++i) {
            for (int k = 0; k < bytes; ++k) {
                // In a stretch of one or two pixels n is mixed into each byte, so the two pixels
                // differ in their lowest bit and make raw data. Longer stretches leave n out and
                // repeat one pixel. Each k shifts by one bit more, so a pixel's bytes come from
                // different bits of the value.
                out.push_back(static_cast<std::uint8_t>(length < 3 ? (value >> (8 + k)) ^ n
                                                                   : (value >> (16 + k))));
            }
        }
    }
    return out;
}

}  // namespace

// Each kind's stored pixels and the bytes a row read gives for them: the
// expected values from the format's own rules (24- and 32-bit map entries
// blue, green, red; 15- and 16-bit ones 5-5-5 with i * 255 / 31 rounded
// down; grey the first byte of a pixel).
TEST(ImageKinds, EachKindGivesItsPixels) {
    // One image and what reading it must give. rows also sets how many rows are read, and
    // components must agree with its bytes: one per pixel for the grey kinds, three for the
    // others.
    struct Case {
        const char* what;
        TgaFixture image;
        int components;
        std::vector<Bytes> rows;  // stored order
    };
    // The header 0xFF is 0x80 | 127, a run of 128, and 0x7F is 127 with the top bit clear, 128 raw
    // pixels: the longest packet of each sort, together filling a row of 256.
    Bytes long_packets = {0xFF, 0xAB, 0x7F};  // a run of 128, then 128 raw pixels
    Bytes long_row(128, 0xAB);
    for (int i = 0; i < 128; ++i) {
        long_packets.push_back(static_cast<std::uint8_t>(i));
        long_row.push_back(static_cast<std::uint8_t>(i));
    }
    // Some values worked out: the 15-bit entry 21 04 is 0x0421, with 1 in each field, and 1 * 255
    // / 31 rounds down to 8. The entry E0 83 is 0x83E0, bit 15 and a full green, so it gives 0,
    // 255, 0. The index bytes 02 01 are 0x0102, the third entry of a map that starts at 0x0100.
    // Pixels of no bytes have bare packet headers and come out black.
    const Case cases[] = {
        {"grey, 8 bits",
         kind(3, 3, 2, 8, {0x00, 0x80, 0xFF, 0x10, 0x20, 0x30}),
         1,
         {{0x00, 0x80, 0xFF}, {0x10, 0x20, 0x30}}},
        {"grey then alpha, 16 bits",
         kind(3, 2, 1, 16, {0x40, 0xFF, 0x90, 0x00}),
         1,
         {{0x40, 0x90}}},
        {"colour-mapped, 24-bit entries",
         mapped(1, 3, 1, 8, {2, 0, 1}, 24, {0x10, 0x20, 0x30, 0x01, 0x02, 0x03, 0xFF, 0x00, 0x80}),
         3,
         {{0x80, 0x00, 0xFF, 0x30, 0x20, 0x10, 0x03, 0x02, 0x01}}},
        {"colour-mapped, 32-bit entries",
         mapped(1, 2, 1, 8, {1, 0}, 32, {0x10, 0x20, 0x30, 0x99, 0x44, 0x55, 0x66, 0x00}),
         3,
         {{0x66, 0x55, 0x44, 0x30, 0x20, 0x10}}},
        {"colour-mapped, 15-bit entries",
         mapped(1, 4, 1, 8, {0, 1, 2, 3}, 15, {0xFF, 0x7F, 0x21, 0x04, 0x00, 0x7C, 0x1F, 0x00}),
         3,
         {{255, 255, 255, 8, 8, 8, 255, 0, 0, 0, 0, 255}}},
        {"colour-mapped, 16-bit entries, bit 15 ignored",
         mapped(1, 2, 1, 8, {0, 1}, 16, {0x00, 0x80, 0xE0, 0x83}),
         3,
         {{0, 0, 0, 0, 255, 0}}},
        {"first index 5",
         mapped(1, 2, 1, 8, {6, 5}, 24, {1, 2, 3, 4, 5, 6}, 5),
         3,
         {{6, 5, 4, 3, 2, 1}}},
        {"16-bit indices from 0x0100",
         mapped(1, 2, 1, 16, {0x02, 0x01, 0x00, 0x01}, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x100),
         3,
         {{9, 8, 7, 3, 2, 1}}},
        {"run-length true colour, a run then a raw pixel",
         kind(10, 3, 1, 24, {0x81, 0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03}),
         3,
         {{0x30, 0x20, 0x10, 0x30, 0x20, 0x10, 0x03, 0x02, 0x01}}},
        {"run-length 16-bit true colour",
         kind(10, 2, 1, 16, {0x81, 0x00, 0x7C}),
         3,
         {{255, 0, 0, 255, 0, 0}}},
        {"run-length grey, one run across both rows",
         kind(11, 2, 2, 8, {0x83, 0x55}),
         1,
         {{0x55, 0x55}, {0x55, 0x55}}},
        {"run-length grey, a raw packet across rows",
         kind(11, 2, 2, 8, {0x03, 1, 2, 3, 4}),
         1,
         {{1, 2}, {3, 4}}},
        {"run-length grey, a run of 128 and a raw packet of 128",
         kind(11, 256, 1, 8, long_packets),
         1,
         {long_row}},
        {"run-length, pixels of no bytes",
         kind(10, 3, 1, 0, {0x81, 0x00}),
         3,
         {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"run-length colour-mapped",
         mapped(9, 3, 1, 8, {0x82, 1}, 24, {1, 2, 3, 4, 5, 6}),
         3,
         {{6, 5, 4, 6, 5, 4, 6, 5, 4}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("kind.tga");
        write_file(path, c.image.build());
        Opened opened;
        open_kinds(opened, path);
        ASSERT_EQ(opened.status, IMAGE_OK) << c.what;
        EXPECT_EQ(image_components(opened.reader), c.components) << c.what;
        for (std::size_t row = 0; row < c.rows.size(); ++row) {
            // Four bytes more than the row needs, preset to 0xEE, so that a write beyond the row's
            // end shows; the first of them is checked below.
            Bytes out(c.rows[row].size() + 4, 0xEE);
            // The column range includes both ends, hence width - 1. Rows are numbered as they are
            // stored, not as the picture is shown.
            ASSERT_EQ(image_read_row(opened.reader, 0, c.image.width - 1,
                                     static_cast<std::int32_t>(row), out.data()),
                      STATUS_OK)
                << c.what << ", row " << row;
            Bytes got(out.begin(), out.begin() + static_cast<long>(c.rows[row].size()));
            EXPECT_EQ(got, c.rows[row]) << c.what << ", row " << row;
            EXPECT_EQ(out[c.rows[row].size()], 0xEE) << c.what << ": written past the row";
        }
    }
}

// A colour-map type of 0 means no map for the other kinds, whatever the
// map's other fields say: the pixels follow the ID field. Type 2 counts
// the fields whatever the type, as tavrel always has.
TEST(ImageKinds, NoMapBehindAColourMapTypeOfZero) {
    TempDir dir;
    for (int type : {2, 3, 11}) {
        TgaFixture image = kind(static_cast<std::uint8_t>(type), 2, 1, type == 2 ? 24 : 8,
                                type == 2   ? Bytes{1, 2, 3, 4, 5, 6}
                                : type == 3 ? Bytes{7, 8}
                                            : Bytes{0x81, 9});
        // These fields describe four entries of one byte each. For type 2 the four bytes are
        // really there and must be skipped; for the grey types the same header must not move the
        // start of the pixels.
        image.colour_map_length = 4;
        image.colour_map_entry_bits = 8;
        image.colour_map = type == 2 ? Bytes{0, 0, 0, 0} : Bytes{};
        Bytes file = image.build();
        // A TGA header is 18 bytes long, so this takes out the four bytes right behind it, where a
        // map of this size would lie when there is no ID field. The pixels then follow the header
        // at once while the header still claims four entries.
        if (type != 2) file.erase(file.begin() + 18, file.begin() + 22);  // no map bytes
        write_file(dir.file("in.tga"), file);
        Opened opened;
        open_kinds(opened, dir.file("in.tga"));
        ASSERT_EQ(opened.status, IMAGE_OK) << type;
        // Room for two pixels of three components, the largest case here. The grey types fill two
        // bytes, so the buffer is cut to the expected size before the comparison.
        Bytes out(6);
        ASSERT_EQ(image_read_row(opened.reader, 0, 1, 0, out.data()), STATUS_OK) << type;
        Bytes expected = type == 2   ? Bytes{3, 2, 1, 6, 5, 4}
                         : type == 3 ? Bytes{7, 8}
                                     : Bytes{9, 9};
        out.resize(expected.size());
        EXPECT_EQ(out, expected) << type;
    }
}

// A channel-layout block's aspect applies to every kind; its masks only to
// true colour, so that a grey or colour-mapped image's block may hold any.
TEST(ImageKinds, TheBlocksAspectForEveryKind) {
    TempDir dir;
    struct Case {
        const char* what;
        TgaFixture image;
    };
    const Case cases[] = {
        {"grey", kind(3, 2, 1, 8, {1, 2})},
        {"run-length grey, 16 bits", kind(11, 2, 1, 16, {0x81, 1, 2})},
        {"colour-mapped", mapped(1, 2, 1, 8, {0, 0}, 24, {1, 2, 3})},
    };
    for (const Case& c : cases) {
        // The two masks are extremes: no bits at all, and a full byte given to all three colours
        // at once. Neither may stop the image from opening or its row from being read.
        for (std::uint32_t mask : {0u, 0xFFu}) {
            TgaFixture image = c.image;
            // The block is given the size of a stored pixel in bytes: 2 for the 16-bit grey image
            // and 1 for the other two, whose pixels are a grey value or an index.
            int n = image.pixel_depth / 8;
            image.id_field = layout_block(n, mask, mask, mask, 3, 5);
            write_file(dir.file("in.tga"), image.build());
            Opened opened;
            open_kinds(opened, dir.file("in.tga"));
            ASSERT_EQ(opened.status, IMAGE_OK) << c.what << ", mask " << mask;
            EXPECT_EQ(opened.reader.aspect.numerator, 3) << c.what;
            EXPECT_EQ(opened.reader.aspect.denominator, 5) << c.what;
            Bytes out(6);
            EXPECT_EQ(image_read_row(opened.reader, 0, 1, 0, out.data()), STATUS_OK) << c.what;
        }
    }
}

// Run-length rows asked for in any order and in part give the rows of the
// same pixels stored uncompressed, for each kind and pixel size.
TEST(ImageKinds, RunLengthRowsInAnyOrderAreTheUncompressedRows) {
    struct Case {
        std::uint8_t plain_type;
        std::uint8_t depth;
    };
    const Case cases[] = {{2, 16}, {2, 24}, {2, 32}, {3, 8}, {3, 16}, {1, 8}};
    const std::uint16_t width = 97, height = 61;
    TempDir dir;
    for (const Case& c : cases) {
        int bytes = c.depth / 8;
        // Rows are 97 pixels wide and a stretch can be 200 long, so stretches pass over row ends
        // and the packed reader has to carry part of a packet from one row into the next.
        Bytes stored = patterned(static_cast<std::size_t>(width) * height, bytes);
        Bytes map;
        // 256 entries make every one-byte index valid. An entry starts 21 further on than the one
        // before, modulo 256, and 21 is odd, so no two entries are alike and a wrong index changes
        // the result.
        for (int i = 0; i < 256 * 3; ++i) map.push_back(static_cast<std::uint8_t>(i * 7));
        TgaFixture plain = c.plain_type == 1 ? mapped(1, width, height, 8, stored, 24, map)
                                             : kind(c.plain_type, width, height, c.depth, stored);
        TgaFixture packed = plain;
        // The run-length type is the plain one plus 8: 1 becomes 9, 2 becomes 10 and 3 becomes 11.
        packed.image_type = static_cast<std::uint8_t>(c.plain_type + 8);
        packed.pixels = run_length(stored, bytes);
        // Raw packets alone would make the data longer by their headers, so a smaller size proves
        // that there are run packets to decode.
        ASSERT_LT(packed.pixels.size(), stored.size());
        write_file(dir.file("plain.tga"), plain.build());
        write_file(dir.file("packed.tga"), packed.build());
        // Both readers stay open through all the reads below, so whatever position the packed one
        // keeps after a row is put to the test by the next request.
        Opened a, b;
        open_kinds(a, dir.file("plain.tga"));
        open_kinds(b, dir.file("packed.tga"));
        ASSERT_EQ(a.status, IMAGE_OK);
        ASSERT_EQ(b.status, IMAGE_OK);
        // The order mixes next rows (0, 1), steps back (60, 59), jumps both ways and returns to
        // rows already read (0 and 60). Each row is also read twice in succession, whole and then
        // in part.
        const std::int32_t order[] = {0, 1, 60, 59, 30, 2, 3, 31, 0, 45, 60, 17, 16};
        for (std::int32_t row : order) {
            for (std::int32_t first : {0, 40}) {
                // Either the whole row, columns 0 to 96, or the 11 columns from 40 to 50, which
                // start and end inside the row.
                std::int32_t last = first == 0 ? width - 1 : 50;
                // Both buffers start as zeros and are compared in full, so bytes beyond the part
                // asked for must also agree.
                Bytes x(static_cast<std::size_t>(width) * 3), y(x.size());
                ASSERT_EQ(image_read_row(a.reader, first, last, row, x.data()), STATUS_OK);
                ASSERT_EQ(image_read_row(b.reader, first, last, row, y.data()), STATUS_OK)
                    << "type " << int(packed.image_type) << ", row " << row;
                EXPECT_EQ(x, y) << "type " << int(packed.image_type) << ", depth " << int(c.depth)
                                << ", row " << row << " from column " << first;
            }
        }
        // Where a packed row starts depends on the lengths of the packets before it, so it cannot
        // be worked out from the row number as it can for uncompressed rows.
        EXPECT_FALSE(image_can_read_rows_at(b.reader));
    }
}

// Kinds still refused, and faults found in the data: each with a reason
// that names it, and no output left behind.
TEST(ImageKinds, RefusalsAndFaultsWithTheirReasons) {
    TgaFixture interleaved = kind(10, 2, 1, 24, {0x81, 1, 2, 3});
    // Sets bit 6 of the descriptor, one of the two interleave bits. The packet itself is valid, so
    // the refusal comes from the descriptor alone.
    interleaved.descriptor = 0x40;
    TgaFixture no_map = kind(1, 2, 1, 8, {0, 0});
    TgaFixture eight_bit_entries = mapped(1, 2, 1, 8, {0, 0}, 8, {1, 2});
    TgaFixture cut_map = mapped(1, 2, 1, 8, {}, 24, {1, 2, 3, 4, 5});
    // mapped() would count 5 / 3 = 1 whole entry. Claiming 3 makes the header promise 9 bytes of
    // map where there are 5.
    cut_map.colour_map_length = 3;
    struct Case {
        const char* what;
        TgaFixture image;
        ConvertStatus status;
        std::string reason;
    };
    // Refusals of the kind, depth or map have a status of their own, while faults in the pixel
    // data give CONVERT_FAILED and differ by their reason. The numbers put each fault just past a
    // limit: 0x84 is a run of 5 in an image of 4 pixels, 0x02 is 3 raw pixels in an image of 2,
    // and index 3 is one below a map that starts at 4.
    const Case cases[] = {
        {"type 0", kind(0, 2, 1, 24, {}), CONVERT_UNSUPPORTED_KIND,
         "a TGA file of type 0, which holds no image data"},
        {"type 32", kind(32, 2, 1, 8, {0, 0}), CONVERT_UNSUPPORTED_KIND,
         "a TGA image of type 32 (Huffman and delta coded colour-mapped), which is not "
         "supported"},
        {"type 33", kind(33, 2, 1, 8, {0, 0}), CONVERT_UNSUPPORTED_KIND,
         "a TGA image of type 33 (Huffman, delta and run-length coded colour-mapped), which is "
         "not supported"},
        {"type 4", kind(4, 2, 1, 8, {0, 0}), CONVERT_UNSUPPORTED_KIND,
         "a TGA image of type 4 (unknown kind), which is not supported"},
        {"interleaved", interleaved, CONVERT_UNSUPPORTED_KIND,
         "a run-length true-colour TGA image stored interleaved (descriptor bits 6-7), which is "
         "not supported"},
        {"24-bit grey", kind(3, 1, 1, 24, {1, 2, 3}), CONVERT_BAD_PIXEL_DEPTH,
         "a grey TGA image of 24-bit pixels, which must have 8 or 16 bits"},
        {"32-bit indices", mapped(9, 1, 1, 32, {0, 0, 0, 0, 0}, 24, {1, 2, 3}),
         CONVERT_BAD_PIXEL_DEPTH,
         "a run-length colour-mapped TGA image of 32-bit pixels, which must have 8 or 16 bits"},
        {"no colour map", no_map, CONVERT_BAD_COLOUR_MAP,
         "a colour-mapped TGA image without a colour map"},
        {"8-bit entries", eight_bit_entries, CONVERT_BAD_COLOUR_MAP,
         "a colour-mapped TGA image whose colour-map entries have 8 bits, not 15, 16, 24 or 32"},
        {"cut inside the map", cut_map, CONVERT_IO_FAILED, "the file ends inside its colour map"},
        {"an index past the map", mapped(1, 2, 1, 8, {0, 2}, 24, {1, 2, 3, 4, 5, 6}),
         CONVERT_FAILED, "a pixel's index lies outside its colour map"},
        {"an index below the first", mapped(1, 2, 1, 8, {4, 3}, 24, {1, 2, 3, 4, 5, 6}, 4),
         CONVERT_FAILED, "a pixel's index lies outside its colour map"},
        {"a packet past the image", kind(11, 2, 2, 8, {0x84, 9}), CONVERT_FAILED,
         "a run-length packet runs past the image"},
        {"a raw packet past the image", kind(11, 2, 1, 8, {0x02, 1, 2, 3}), CONVERT_FAILED,
         "a run-length packet runs past the image"},
        {"cut inside a raw packet", kind(11, 4, 2, 8, {0x07, 1, 2, 3, 4, 5}), CONVERT_FAILED,
         "the image data ends early"},
        {"cut before a run's value", kind(10, 4, 1, 24, {0x00, 1, 2, 3, 0x82, 7}), CONVERT_FAILED,
         "the image data ends early"},
    };
    TempDir dir;
    std::string input = dir.file("in.tga"), output = dir.file("out.eps");
    for (const Case& c : cases) {
        write_file(input, c.image.build());
        Conversion conversion;
        conversion.options.all_kinds = true;
        EXPECT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), c.status)
            << c.what;
        EXPECT_EQ(failure_text(conversion), c.reason) << c.what;
        // The cases share one output path, so this also shows that the next case starts without a
        // file left there.
        EXPECT_FALSE(file_exists(output)) << c.what;
    }
}

// An index outside the map found by a worker thread: the reason one thread
// gives, and nothing left.
TEST(ImageKinds, AFaultFoundOnWorkerThreadsKeepsItsReason) {
    const std::uint16_t width = 512, height = 900;
    Bytes indices(static_cast<std::size_t>(width) * height, 1);
    // The seventh index from the end lies in the last row, at column 505 of 512, so all the rows
    // before it convert without a fault.
    indices[indices.size() - 7] = 3;  // past a map of 2 entries, in the last chunk
    TgaFixture image = mapped(1, width, height, 8, indices, 24, {1, 2, 3, 4, 5, 6});
    TempDir dir;
    std::string input = dir.file("in.tga"), output = dir.file("out.eps");
    write_file(input, image.build());
    for (int threads : {1, 3}) {
        Conversion conversion;
        conversion.options.all_kinds = true;
        conversion.options.threads = threads;
        EXPECT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_FAILED)
            << threads;
        EXPECT_EQ(failure_text(conversion), "a pixel's index lies outside its colour map")
            << threads;
        EXPECT_FALSE(file_exists(output)) << threads;
    }
}

// Without the option every other type is refused as tavrel refuses it; with
// it a type-2 file keeps its bytes, also on worker threads.
TEST(ImageKinds, TheOptionOffRefusesAsBeforeAndTypeTwoKeepsItsBytes) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    // With the option off, type 0 and the Huffman type 32 get the same status and reason as the
    // grey and mapped types; with it on, those two are refused as CONVERT_UNSUPPORTED_KIND, each
    // with its own text.
    for (int type : {0, 1, 3, 9, 10, 11, 32}) {
        TgaFixture image = mapped(static_cast<std::uint8_t>(type), 2, 1, 8, {0, 0}, 24, {1, 2, 3});
        write_file(input, image.build());
        Conversion conversion;
        // This opens without converting, so the test has to call convert_close itself.
        EXPECT_EQ(convert_open(conversion, input.c_str()), CONVERT_NOT_TRUE_COLOUR) << type;
        EXPECT_EQ(failure_text(conversion), "not an uncompressed true-colour TGA image (type 2)");
        convert_close(conversion);
    }
    TgaFixture big = rgb_image(700, 800);
    // Both interleave bits are set. A run-length image is refused for such a bit when all_kinds is
    // on, but a type-2 image must still convert, with the option on as well as off.
    big.descriptor = 0xC0;  // interleave bits: tavrel has never looked at them
    write_file(input, big.build());
    std::string documents[2];
    for (int all = 0; all < 2; ++all) {
        for (int threads : {1, 4}) {
            Conversion conversion;
            conversion.options.all_kinds = all == 1;
            conversion.options.threads = threads;
            std::string output = dir.file("out.eps");
            ASSERT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_OK);
            std::string bytes = read_file(output);
            // The first pass, option off and one thread, supplies the document that the other
            // three combinations must match byte for byte.
            if (documents[0].empty()) documents[0] = bytes;
            EXPECT_TRUE(bytes == documents[0]) << "all_kinds " << all << ", threads " << threads;
        }
    }
}

// A grey image's whole document: tavrel's frame for a colour image of the
// same size, with a grey image's string, operator and one digit pair a pixel.
TEST(ImageKinds, AGreyDocumentByteForByte) {
    TempDir dir;
    std::string colour_input = dir.file("colour.tga"), grey_input = dir.file("grey.tga");
    write_file(colour_input, rgb_image(3, 2).build());
    // 0x02 starts a raw packet of three pixels, the first stored row, and 0x82 a run of three, the
    // second. They appear below as 0080FF and 3C3C3C.
    write_file(grey_input, kind(11, 3, 2, 8, {0x02, 0x00, 0x80, 0xFF, 0x82, 0x3C}).build());
    std::string output = dir.file("out.eps");
    Conversion colour;
    ASSERT_EQ(convert_file(colour, colour_input.c_str(), output.c_str(), nullptr), CONVERT_OK);
    std::string expected = read_file(output);
    // Changes the first match in the expected document. The assertion inside returns from the
    // lambda, not from the test, so a missing text is reported and the test goes on with the
    // document unchanged.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // The string holds one row of samples: 3 pixels of 3 components make 9 for colour, and 3 of
    // one component make 3 for grey.
    replace("/hline 9 string def \r\n", "/hline 3 string def \r\n");
    std::size_t image = expected.find("false 3 colorimage \r\n");
    std::size_t end = expected.find("grestore");
    ASSERT_NE(image, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Replaces everything from the colour operator up to the grestore, so the operator and the
    // colour image's digits go together and what stands before and after is kept.
    expected.replace(image, end - image, "image \r\n0080FF\r\n3C3C3C\r\n");
    Conversion grey;
    grey.options.all_kinds = true;
    ASSERT_EQ(convert_file(grey, grey_input.c_str(), output.c_str(), nullptr), CONVERT_OK);
    EXPECT_EQ(read_file(output), expected);
}

// With the origin honoured, every kind stored in any of the four orders
// gives the document of the same picture stored bottom row first, left to
// right; run-length images stored top row first are read from their last
// row back.
TEST(ImageKinds, TheOriginHonouredForEveryKind) {
    const int width = 5, height = 4;
    struct Case {
        std::uint8_t type;
        int bytes;
    };
    const Case cases[] = {{1, 1}, {3, 1}, {3, 2}, {9, 1}, {10, 3}, {10, 2}, {11, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        // The picture, bottom row first: pixel (x, y) has bytes that say where.
        auto pixel = [&](int x, int y, int k) {
            // Mapped pixels are indices 0 to 2, to suit a map of three entries. For the others 16
            // * y + x differs at each place, and the largest byte is 48 + 4 + 80 = 132, so nothing
            // wraps. Neither picture is symmetric, so a wrong flip shows in the document.
            return static_cast<std::uint8_t>(c.type == 1 || c.type == 9 ? (x + y) % 3
                                                                        : 16 * y + x + 40 * k);
        };
        std::string documents[4];
        for (int order = 0; order < 4; ++order) {
            // Bit 0 of the order stands for top row first and bit 1 for right to left, so order 0
            // is bottom row first, left to right, and serves as the reference.
            bool top_first = (order & 1) != 0, right_to_left = (order & 2) != 0;
            Bytes stored;
            for (int r = 0; r < height; ++r) {
                // r and s count in stored order, y and x in the picture. Stored top first, r = 0
                // holds y = 3; stored right to left, s = 0 holds x = 4. The bytes within a pixel
                // keep their order.
                int y = top_first ? height - 1 - r : r;
                for (int s = 0; s < width; ++s) {
                    int x = right_to_left ? width - 1 - s : s;
                    for (int k = 0; k < c.bytes; ++k) stored.push_back(pixel(x, y, k));
                }
            }
            bool packed = c.type >= 9;
            std::uint8_t depth = static_cast<std::uint8_t>(8 * c.bytes);
            // The remainder by 8 is 1 for types 1 and 9, the mapped ones. The packing is done
            // after reordering, as a file would hold it. No three neighbours are equal in any
            // order, so run_length gives one raw packet of 20 pixels, header 0x13, across all four
            // rows, and reading from the last row back has to start inside it.
            TgaFixture image =
                c.type % 8 == 1
                    ? mapped(c.type, width, height, depth, packed ? run_length(stored, 1) : stored,
                             24, {1, 2, 3, 4, 5, 6, 7, 8, 9})
                    : kind(c.type, width, height, depth,
                           packed ? run_length(stored, c.bytes) : stored);
            image.descriptor = static_cast<std::uint8_t>((top_first ? IMAGE_TOP_FIRST : 0) |
                                                         (right_to_left ? IMAGE_RIGHT_TO_LEFT : 0));
            std::string input = dir.file("in.tga"), output = dir.file("out.eps");
            write_file(input, image.build());
            Conversion conversion;
            conversion.options.all_kinds = true;
            conversion.options.honour_origin = true;
            ASSERT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_OK)
                << "type " << int(c.type) << ", order " << order;
            documents[order] = read_file(output);
            // Order 0 comes first and is compared with itself; the other three orders are the real
            // checks. Comparing inside EXPECT_TRUE keeps a failure from printing two whole
            // documents.
            EXPECT_TRUE(documents[order] == documents[0])
                << "type " << int(c.type) << ", " << c.bytes << " bytes, "
                << (top_first ? "top first" : "bottom first") << ", "
                << (right_to_left ? "right to left" : "left to right");
        }
    }
}
