// The image reader: header, layout, aspect, refusals, row positioning and
// pixel unpacking, on TGA fixtures built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tavrel/base/memory.h>
#include <tavrel/image/image_reader.h>

#include "test_seams.h"
#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#endif

using namespace tavrel;

namespace {

// Opens a fixture in its own temporary file with a reader of the test's own.
struct OpenedImage {
    TempDir dir;
    ImageReader reader;
    ImageStatus status;
    explicit OpenedImage(const Bytes& file) {
        std::string path = dir.file("image.tga");
        write_file(path, file);
        status = image_open(reader, path.c_str());
    }
    ~OpenedImage() { (void)image_close(reader); }
    // The row's bytes; the guard bytes behind them must stay as they were.
    std::vector<int> row(int first, int last, int row_number, Status expected = STATUS_OK) {
        constexpr std::size_t GUARD = 16;
        std::size_t size = static_cast<std::size_t>(last - first + 1) * 3;
        std::vector<std::uint8_t> out(size + GUARD, 0xCD);
        EXPECT_EQ(image_read_row(reader, first, last, row_number, out.data()), expected);
        for (std::size_t i = size; i < size + GUARD; ++i) {
            EXPECT_EQ(out[i], 0xCD) << "written " << i - size + 1 << " bytes past the row";
        }
        return std::vector<int>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    }
    long position() const { return static_cast<long>(input_position(reader.file)); }
};

TgaFixture image(std::uint16_t width, std::uint16_t height, std::uint8_t depth, Bytes pixels = {}) {
    TgaFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = depth;
    fixture.pixels = pixels;
    return fixture;
}

}  // namespace

TEST(ImageHeader, DecodedLittleEndianFieldByField) {
    const std::uint8_t bytes[18] = {7, 1, 2, 0x34, 0x12, 0x00, 0x01, 24, 5,
                                    0, 6, 0, 0x00, 0x02, 0x90, 0x01, 16, 0x20};
    ImageHeader header = image_decode_header(bytes);
    EXPECT_EQ(header.id_length, 7);
    EXPECT_EQ(header.colour_map_type, 1);
    EXPECT_EQ(header.image_type, 2);
    EXPECT_EQ(header.colour_map_first, 0x1234);
    EXPECT_EQ(header.colour_map_length, 256);
    EXPECT_EQ(header.colour_map_entry_bits, 24);
    EXPECT_EQ(header.x_origin, 5);
    EXPECT_EQ(header.y_origin, 6);
    EXPECT_EQ(header.width, 512);
    EXPECT_EQ(header.height, 400);
    EXPECT_EQ(header.pixel_depth, 16);
    EXPECT_EQ(header.descriptor, 0x20);
}

TEST(ImageOpen, Geometry) {
    struct Case {
        std::uint16_t map_length;
        std::uint8_t map_bits;
        std::size_t id_length;
        std::uint64_t data_offset;
    };
    // Entries take (bits + 7) / 8 bytes: 1 bit one byte, 9 and 10 bits two,
    // 17 three, 25 to 28 four, 33 five.
    for (const Case& c :
         {Case{256, 24, 10, 796}, Case{256, 15, 10, 540}, Case{0, 0, 0, 18},
          Case{65535, 32, 3, 262140 + 18 + 3}, Case{0, 0, 255, 273}, Case{10, 1, 0, 28},
          Case{10, 9, 0, 38}, Case{10, 10, 0, 38}, Case{10, 17, 0, 48}, Case{10, 25, 0, 58},
          Case{10, 28, 0, 58}, Case{10, 33, 0, 68}, Case{3, 255, 0, 18 + 3 * 32}}) {
        TgaFixture fixture = image(4, 1, 24, Bytes(12, 0));
        fixture.colour_map_length = c.map_length;
        fixture.colour_map_entry_bits = c.map_bits;
        fixture.id_field = Bytes(c.id_length, 'x');
        OpenedImage opened(fixture.build());
        ASSERT_EQ(opened.status, IMAGE_OK);
        EXPECT_EQ(opened.reader.data_offset, c.data_offset);
        EXPECT_EQ(opened.reader.row_bytes, 12u);
    }
    OpenedImage sunset(image(512, 400, 16).build());
    ASSERT_EQ(sunset.status, IMAGE_OK);
    EXPECT_EQ(sunset.reader.bytes_per_pixel, 2);
    EXPECT_EQ(sunset.reader.row_bytes, 1024u);
    EXPECT_EQ(sunset.reader.aspect.numerator, 800);
    EXPECT_EQ(sunset.reader.aspect.denominator, 1024);
}

TEST(ImageOpen, DefaultLayouts) {
    struct Case {
        std::uint8_t depth;
        ChannelLayout layout;
    };
    const ChannelLayout sixteen{0x7C00, 0x03E0, 0x001F, 10, 5, 0};
    const ChannelLayout bytes{0xFF0000, 0xFF00, 0xFF, 16, 8, 0};
    for (const Case& c : {Case{0, sixteen}, Case{8, sixteen}, Case{15, sixteen}, Case{16, sixteen},
                          Case{24, bytes}, Case{32, bytes}}) {
        OpenedImage opened(image(1, 0, c.depth).build());
        ASSERT_EQ(opened.status, IMAGE_OK) << int(c.depth);
        const ChannelLayout& got = opened.reader.layout;
        EXPECT_EQ(got.red_mask, c.layout.red_mask) << int(c.depth);
        EXPECT_EQ(got.green_mask, c.layout.green_mask);
        EXPECT_EQ(got.blue_mask, c.layout.blue_mask);
        EXPECT_EQ(got.red_shift, c.layout.red_shift);
        EXPECT_EQ(got.green_shift, c.layout.green_shift);
        EXPECT_EQ(got.blue_shift, c.layout.blue_shift);
    }
}

TEST(ImageOpen, LayoutBlock) {
    TgaFixture fixture = image(1, 1, 24, {0x10, 0x20, 0x30});
    fixture.id_field = layout_block(3, 0xFF0000, 0x00FF00, 0x0000FF, 1, 2);
    fixture.id_field.push_back('!');  // bytes behind the block are ignored
    {
        OpenedImage opened(fixture.build());
        ASSERT_EQ(opened.status, IMAGE_OK);
        EXPECT_EQ(opened.reader.layout.red_mask, 0xFF0000u);
        EXPECT_EQ(opened.reader.layout.red_shift, 16);
        EXPECT_EQ(opened.reader.layout.green_shift, 8);
        EXPECT_EQ(opened.reader.layout.blue_shift, 0);
        EXPECT_EQ(opened.reader.aspect.numerator, 1);
        EXPECT_EQ(opened.reader.aspect.denominator, 2);
    }
    fixture.id_field = layout_block(3, 0x0000FF, 0x00FF00, 0xFF0000, 800, 1024);
    OpenedImage reversed(fixture.build());
    EXPECT_EQ(reversed.reader.layout.red_mask, 0xFFu);
    EXPECT_EQ(reversed.reader.layout.red_shift, 0);
    EXPECT_EQ(reversed.row(0, 0, 0), (std::vector<int>{16, 32, 48}));
}

TEST(ImageOpen, AspectDenominatorLimit) {
    struct Case {
        std::int16_t numerator, denominator, want_numerator, want_denominator;
    };
    for (const Case& c :
         {Case{7, 4097, 7, 4097}, Case{7, 4098, 800, 1024}, Case{7, 32767, 800, 1024},
          Case{7, -32768, 7, -32768}, Case{0, 5, 0, 5}, Case{-3, 0, -3, 0}}) {
        TgaFixture fixture = image(1, 1, 16, {0, 0});
        fixture.id_field = layout_block(2, 0x7C00, 0x03E0, 0x001F, c.numerator, c.denominator);
        OpenedImage opened(fixture.build());
        ASSERT_EQ(opened.status, IMAGE_OK);
        EXPECT_EQ(opened.reader.aspect.numerator, c.want_numerator) << c.denominator;
        EXPECT_EQ(opened.reader.aspect.denominator, c.want_denominator) << c.denominator;
    }
}

TEST(ImageOpen, Refusals) {
    struct Case {
        const char* what;
        Bytes file;
        ImageStatus status;
    };
    TgaFixture zero_mask = image(1, 1, 16, {0, 0});
    zero_mask.id_field = layout_block(2, 0x7C00, 0, 0x001F, 800, 1024);
    TgaFixture short_block = image(1, 1, 32, {0, 0, 0, 0});
    short_block.id_field = layout_block(4, 0xFF, 0xFF00, 0xFF0000, 800, 1024);
    short_block.id_field.resize(17);  // a 4-byte block needs 18
    TgaFixture zero_width_block = image(1, 1, 0);
    zero_width_block.id_field = layout_block(0, 0, 0, 0, 800, 1024);  // masks of 0 bytes
    TgaFixture marker_only = image(1, 1, 24, {1, 2, 3});
    marker_only.id_field = {0x8E, 0x00};  // the marker and nothing of the block
    TgaFixture lone_marker_byte = image(1, 1, 24, {1, 2, 3});
    lone_marker_byte.id_field = {0x8E};  // too short to begin with the marker: no block
    TgaFixture rle = image(1, 1, 24, {1, 2, 3});
    rle.image_type = 10;
    TgaFixture mapped = rle;
    mapped.image_type = 1;
    TgaFixture cut_id = rle;  // a short ID field wins over the image type
    cut_id.id_field = Bytes(20, 1);
    Bytes cut_id_file = cut_id.build();
    cut_id_file.resize(18 + 5);
    Bytes header_only = image(1, 1, 24).build();
    const Case cases[] = {
        {"17 header bytes", Bytes(header_only.begin(), header_only.end() - 1), IMAGE_IO_FAILED},
        {"empty file", Bytes{}, IMAGE_IO_FAILED},
        {"ID field cut short", cut_id_file, IMAGE_IO_FAILED},
        {"run-length", rle.build(), IMAGE_NOT_TRUE_COLOUR},
        {"colour-mapped", mapped.build(), IMAGE_NOT_TRUE_COLOUR},
        {"zero mask", zero_mask.build(), IMAGE_BAD_LAYOUT},
        {"block longer than ID field", short_block.build(), IMAGE_BAD_LAYOUT},
        {"ID field of the marker alone", marker_only.build(), IMAGE_BAD_LAYOUT},
        {"block for 0-byte pixels", zero_width_block.build(), IMAGE_BAD_LAYOUT},
        {"depth 33", image(1, 1, 33).build(), IMAGE_BAD_PIXEL_SIZE},
        {"depth 255", image(1, 1, 255).build(), IMAGE_BAD_PIXEL_SIZE},
        {"lone marker byte", lone_marker_byte.build(), IMAGE_OK},
        {"width 0", image(0, 5, 24).build(), IMAGE_OK},
        {"height 0", image(5, 0, 24).build(), IMAGE_OK},
        {"rows missing", image(5, 65535, 24).build(), IMAGE_OK},
    };
    for (const Case& c : cases) {
        OpenedImage opened(c.file);
        EXPECT_EQ(opened.status, c.status) << c.what;
        if (c.status == IMAGE_NOT_TRUE_COLOUR) {
            EXPECT_EQ(opened.reader.file.descriptor, -1) << c.what;
        }
    }
    ImageReader reader;
    EXPECT_EQ(image_open(reader, "/nonexistent/none.pix"), IMAGE_IO_FAILED);
    EXPECT_EQ(reader.file.descriptor, -1);
    // The marker alone, read after an image whose long ID field left other
    // bytes in the reader: still no block to take masks from.
    TempDir dir;
    TgaFixture long_id = image(1, 1, 24, {1, 2, 3});
    long_id.id_field = Bytes(255, 0x5A);
    write_file(dir.file("long.tga"), long_id.build());
    write_file(dir.file("marker.tga"), marker_only.build());
    ASSERT_EQ(image_open(reader, dir.file("long.tga").c_str()), IMAGE_OK);
    EXPECT_EQ(image_open(reader, dir.file("marker.tga").c_str()), IMAGE_BAD_LAYOUT);
    (void)image_close(reader);
}

TEST(ImageRow, Pixels) {
    struct Case {
        const char* what;
        std::uint8_t depth;
        Bytes id_field;
        Bytes pixel;
        std::vector<int> rgb;
    };
    const Case cases[] = {
        {"white", 16, {}, {0xFF, 0x7F}, {255, 255, 255}},
        {"bit 15 ignored", 16, {}, {0x00, 0x80}, {0, 0, 0}},
        {"blue", 16, {}, {0x1F, 0x00}, {0, 0, 255}},
        {"red", 16, {}, {0x00, 0x7C}, {255, 0, 0}},
        {"green", 16, {}, {0xE0, 0x03}, {0, 255, 0}},
        {"ones", 16, {}, {0x21, 0x04}, {8, 8, 8}},
        {"15-bit", 15, {}, {0x63, 0x0C}, {24, 24, 24}},  // 3 -> 24, not 25
        {"5-6-5",
         16,
         layout_block(2, 0xF800, 0x07E0, 0x001F, 800, 1024),
         {0xFF, 0xFF},
         {255, 255, 255}},
        {"5-6-5 mid",
         16,
         layout_block(2, 0xF800, 0x07E0, 0x001F, 800, 1024),
         {0x00, 0x84},
         {131, 129, 0}},  // red 16 of 31 (bit 15 included) -> 131; green 32 of 63 -> 129
        {"24-bit", 24, {}, {0x10, 0x20, 0x30}, {48, 32, 16}},
        {"32-bit", 32, {}, {0x10, 0x20, 0x30, 0xFF}, {48, 32, 16}},
        {"8-bit", 8, {}, {0xFF}, {0, 7, 31}},
        {"0-bit", 0, {}, {}, {0, 0, 0}},
        {"10-bit channel",
         32,
         layout_block(4, 0x000FFC00, 0xFF, 0xFF00, 800, 1024),
         {0x00, 0xFC, 0x0F, 0x00},
         {255, 0, 252}},
        {"10-bit channel 0x100",
         32,
         layout_block(4, 0x000FFC00, 0xFF, 0xFF00, 800, 1024),
         {0x00, 0x00, 0x04, 0x00},
         {0, 0, 0}},
        {"bit 31",
         32,
         layout_block(4, 0x80000000u, 0xFF, 0xFF00, 800, 1024),
         {0x00, 0x00, 0x00, 0x80},
         {1, 0, 0}},
    };
    for (const Case& c : cases) {
        TgaFixture fixture = image(1, 1, c.depth, c.pixel);
        fixture.id_field = c.id_field;
        OpenedImage opened(fixture.build());
        ASSERT_EQ(opened.status, IMAGE_OK) << c.what;
        EXPECT_EQ(opened.row(0, 0, 0), c.rgb) << c.what;
    }
}

TEST(ImageRow, ExpandTable) {
    EXPECT_EQ(EXPAND_5_TO_8[0], 0);
    EXPECT_EQ(EXPAND_5_TO_8[1], 8);
    EXPECT_EQ(EXPAND_5_TO_8[3], 24);
    EXPECT_EQ(EXPAND_5_TO_8[4], 32);
    EXPECT_EQ(EXPAND_5_TO_8[15], 123);
    EXPECT_EQ(EXPAND_5_TO_8[16], 131);
    EXPECT_EQ(EXPAND_5_TO_8[30], 246);
    EXPECT_EQ(EXPAND_5_TO_8[31], 255);
}

TEST(ImageRow, PositioningOverTheColourMapAndBack) {
    // 4 x 6 image of 3-byte pixels, each byte its row number, behind a colour map.
    TgaFixture fixture = image(4, 6, 24);
    fixture.colour_map_length = 10;
    fixture.colour_map_entry_bits = 24;
    for (std::uint8_t row = 0; row < 6; ++row) fixture.pixels.insert(fixture.pixels.end(), 12, row);
    OpenedImage opened(fixture.build());
    ASSERT_EQ(opened.status, IMAGE_OK);
    EXPECT_EQ(opened.position(), 18);  // the map is not read by the open
    EXPECT_EQ(opened.row(0, 3, 0), std::vector<int>(12, 0));
    EXPECT_EQ(opened.position(), 48 + 12);
    EXPECT_EQ(opened.row(0, 3, 2), std::vector<int>(12, 2));
    EXPECT_EQ(opened.row(0, 3, 5), std::vector<int>(12, 5));
    EXPECT_EQ(opened.row(0, 3, 0), std::vector<int>(12, 0));
    EXPECT_EQ(opened.row(1, 2, 4), std::vector<int>(6, 4));  // a partial range
    EXPECT_EQ(opened.position(), 48 + 4 * 12 + 9);
    EXPECT_EQ(opened.row(2, 1, 3), std::vector<int>{});  // no pixels: positions, reads nothing
    EXPECT_EQ(opened.position(), 48 + 3 * 12 + 6);
}

TEST(ImageRow, PartialRangeOfWideRow) {
    TgaFixture fixture = image(30, 1, 24);
    for (int i = 0; i < 90; ++i) fixture.pixels.push_back(static_cast<std::uint8_t>(i));
    OpenedImage opened(fixture.build());
    std::vector<int> want;
    for (int pixel = 10; pixel <= 19; ++pixel) {
        want.insert(want.end(), {3 * pixel + 2, 3 * pixel + 1, 3 * pixel});
    }
    EXPECT_EQ(opened.row(10, 19, 0), want);
}

TEST(ImageRow, FailuresLeaveTheRowUntouched) {
    TgaFixture fixture = image(2, 3, 24, Bytes(6 + 3, 7));  // row 1 cut inside, row 2 missing
    OpenedImage opened(fixture.build());
    ASSERT_EQ(opened.status, IMAGE_OK);
    EXPECT_EQ(opened.row(0, 1, 0), std::vector<int>(6, 7));
    EXPECT_EQ(opened.row(0, 1, 1, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
    EXPECT_EQ(opened.row(0, 1, 2, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
    // Requests outside the image are refused, never served past the buffer.
    EXPECT_EQ(opened.row(0, 2, 0, STATUS_IO_FAILED), std::vector<int>(9, 0xCD));
    EXPECT_EQ(opened.row(-1, 0, 0, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
    EXPECT_EQ(opened.row(0, 1, 3, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
    EXPECT_EQ(opened.row(0, 1, -1, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
    std::vector<std::uint8_t> out(3);
    EXPECT_EQ(image_read_row(opened.reader, 2, 0, 0, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(image_read_row(opened.reader, 3, 1, 0, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(image_close(opened.reader), STATUS_OK);
    EXPECT_EQ(image_read_row(opened.reader, 0, 0, 0, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(image_close(opened.reader), STATUS_OK);  // twice is harmless
}

// Every allocation of an open failing in turn (the read buffer, the row
// buffer, a 5-6-5 layout's table): a reader that could not get its row
// buffer or table refuses reads instead of serving them, closes cleanly and
// opens again; one without a read buffer reads unbuffered. Setting a layout
// up a second time replaces its table (the leak check sees the first go).
TEST(ImageRow, ReadersWithoutTheirBuffersRefuseReads) {
    TgaFixture fixture = image(2, 1, 16, {0x1F, 0x00, 0xE0, 0x07});  // 5-6-5: blue, then green
    fixture.id_field = layout_block(2, 0xF800, 0x07E0, 0x001F, 800, 1024);
    Bytes file = fixture.build();
    const std::vector<int> pixels = {0, 0, 255, 0, 255, 0};
    for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        (void)memory_fail_allocation(n);
        OpenedImage opened(file);
        (void)memory_fail_allocation(0);
        if (n == 1) {
            ASSERT_EQ(opened.status, IMAGE_OK);
            EXPECT_EQ(opened.reader.file.buffer, nullptr);
            EXPECT_EQ(opened.row(0, 1, 0), pixels);
        } else {
            EXPECT_EQ(opened.status, IMAGE_NO_MEMORY);
            EXPECT_EQ(opened.row(0, 1, 0, STATUS_IO_FAILED), std::vector<int>(6, 0xCD));
        }
        EXPECT_EQ(image_close(opened.reader), STATUS_OK);
        opened.status = image_open(opened.reader, opened.dir.file("image.tga").c_str());
        ASSERT_EQ(opened.status, IMAGE_OK);
        ASSERT_EQ(setup_channel_layout(opened.reader), IMAGE_OK);
        ASSERT_EQ(setup_channel_layout(opened.reader), IMAGE_OK);
        EXPECT_EQ(opened.row(0, 1, 0), pixels);
    }
}

// A file with bytes after its rows (a TGA footer): a row past the last, or a
// range past the row's end, is refused, never served from those bytes.
TEST(ImageRow, RequestsOutsideTheImageOnAFileWithAFooter) {
    TgaFixture fixture = image(4, 2, 24, Bytes(24, 9));
    Bytes file = fixture.build();
    file.insert(file.end(), 200, 0x77);  // a footer and more
    OpenedImage opened(file);
    ASSERT_EQ(opened.status, IMAGE_OK);
    EXPECT_EQ(opened.row(0, 3, 1), std::vector<int>(12, 9));
    EXPECT_EQ(opened.row(0, 3, 2, STATUS_IO_FAILED), std::vector<int>(12, 0xCD));  // row == height
    EXPECT_EQ(opened.row(2, 4, 1, STATUS_IO_FAILED), std::vector<int>(9, 0xCD));
    EXPECT_EQ(opened.row(4, 3, 0), std::vector<int>{});  // no pixels: allowed
    std::vector<std::uint8_t> out(12, 0xCD);             // first past last + 1: refused
    EXPECT_EQ(image_read_row(opened.reader, 5, 3, 0, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(image_read_row(opened.reader, 3, 0, 1, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0xCD));
    // Pixels of no bytes read nothing: the range alone decides.
    OpenedImage empty(image(4, 2, 0).build());
    ASSERT_EQ(empty.status, IMAGE_OK);
    EXPECT_EQ(image_read_row(empty.reader, 5, 3, 0, out.data()), STATUS_IO_FAILED);
    EXPECT_EQ(image_read_row(empty.reader, 4, 3, 0, out.data()), STATUS_OK);
    EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0xCD));
}

// A row longer than two read buffers right after the header: the read takes
// what the buffer holds and then reads the rest straight into the row.
TEST(ImageRow, ARowLongerThanTheBufferAfterTheHeader) {
    TgaFixture fixture = image(65535, 2, 32);
    fixture.id_field = Bytes(5, 'i');
    for (std::size_t i = 0; i < 65535u * 2 * 4; ++i) {
        fixture.pixels.push_back(static_cast<std::uint8_t>(i * 13 + i / 1021));
    }
    OpenedImage opened(fixture.build());
    ASSERT_EQ(opened.status, IMAGE_OK);
    for (int row : {0, 1}) {
        std::vector<int> got = opened.row(0, 65534, row);
        for (std::size_t x = 0; x < 65535; ++x) {
            const std::uint8_t* p =
                fixture.pixels.data() + (static_cast<std::size_t>(row) * 65535 + x) * 4;
            ASSERT_EQ(got[3 * x], p[2]) << row << ", " << x;
            ASSERT_EQ(got[3 * x + 1], p[1]) << row << ", " << x;
            ASSERT_EQ(got[3 * x + 2], p[0]) << row << ", " << x;
        }
    }
}

namespace {
#ifndef _WIN32
int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}
#endif  // _WIN32
}  // namespace

// Reopening an open file or reader, and destroying open ones, leave no
// descriptor behind (and, under the sanitizers, no memory).
TEST(ImageOpen, ReopeningAndDestroyingReleaseEverything) {
#ifdef _WIN32
    GTEST_SKIP() << "counts open descriptors with fcntl, which Windows lacks";
#else
    TempDir dir;
    std::string path = dir.file("a.tga");
    write_file(path, image(2, 1, 16, {1, 2, 3, 4}).build());
    int before = open_descriptors();
    {
        InputFile file;
        ASSERT_EQ(input_open(file, path.c_str()), STATUS_OK);
        ASSERT_EQ(input_open(file, path.c_str()), STATUS_OK);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
    {
        ImageReader reader;
        ASSERT_EQ(image_open(reader, path.c_str()), IMAGE_OK);
        ASSERT_EQ(image_open(reader, path.c_str()), IMAGE_OK);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
#endif
}

TEST(ImageOpen, ReopeningReleasesTheFirstImage) {
#ifdef _WIN32
    GTEST_SKIP() << "asks fcntl whether a descriptor is closed, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("a.tga"), image(2, 1, 24, Bytes(6, 1)).build());
    write_file(dir.file("b.tga"), image(1, 1, 16, {0xFF, 0x7F}).build());
    ImageReader reader;
    ASSERT_EQ(image_open(reader, dir.file("a.tga").c_str()), IMAGE_OK);
    int first = reader.file.descriptor;
    ASSERT_EQ(image_open(reader, dir.file("b.tga").c_str()), IMAGE_OK);
    EXPECT_EQ(reader.width, 1);
    EXPECT_TRUE(reader.file.descriptor == first ||
                fcntl(first, F_GETFD) == -1);  // first descriptor closed
    EXPECT_EQ(image_close(reader), STATUS_OK);
#endif
}

// Long rows take the fast paths (many pixels at once) and a tail by hand: each
// pixel must still come out as the one-pixel rule gives it.
TEST(ImageRow, LongRowsMatchThePixelRule) {
    for (std::uint8_t depth : {std::uint8_t{16}, std::uint8_t{24}, std::uint8_t{32}}) {
        for (int wide : {1, 4, 5, 6, 8, 10, 20, 21, 37, 64, 1000}) {
            std::uint16_t width = static_cast<std::uint16_t>(wide);
            int bytes = (depth + 7) / 8;
            TgaFixture fixture = image(width, 1, depth);
            for (int i = 0; i < width * bytes; ++i) {
                fixture.pixels.push_back(static_cast<std::uint8_t>(i * 7 + i / 5));
            }
            OpenedImage opened(fixture.build());
            ASSERT_EQ(opened.status, IMAGE_OK);
            std::vector<int> got = opened.row(0, width - 1, 0);
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = fixture.pixels.data() + x * bytes;
                std::vector<int> want;
                if (depth == 16) {
                    unsigned v = static_cast<unsigned>(p[0] | p[1] << 8);
                    want = {EXPAND_5_TO_8[v >> 10 & 31], EXPAND_5_TO_8[v >> 5 & 31],
                            EXPAND_5_TO_8[v & 31]};
                } else {
                    want = {p[2], p[1], p[0]};
                }
                ASSERT_EQ(std::vector<int>(got.begin() + 3 * x, got.begin() + 3 * x + 3), want)
                    << int(depth) << "-bit, " << width << " wide, pixel " << x;
            }
        }
    }
}

// 2-byte layouts of five-bit channels take a vector path, others the table;
// both must give what the pixel rule gives, over every width's tail.
TEST(ImageRow, TwoByteLayoutsOverLongRows) {
    struct Layout {
        std::uint32_t red, green, blue;
    };
    for (const Layout& l : {Layout{0xF800, 0x07C0, 0x003E},     // bit 15 in red
                            Layout{0x001F, 0x03E0, 0x7C00},     // red and blue swapped
                            Layout{0x0007, 0x0038, 0x7C00},     // three-bit channels
                            Layout{0xF800, 0x07E0, 0x001F},     // 5-6-5: six-bit green
                            Layout{0xF800, 0x07C0, 0x003F},     // 5-5-6: six-bit blue
                            Layout{0xFC00, 0x03E0, 0x001F}}) {  // 6-5-5: six-bit red
        for (int wide : {1, 15, 16, 17, 32, 1001}) {
            std::uint16_t width = static_cast<std::uint16_t>(wide);
            TgaFixture fixture = image(width, 1, 16);
            fixture.id_field = layout_block(2, l.red, l.green, l.blue, 800, 1024);
            for (int i = 0; i < width * 2; ++i) {
                fixture.pixels.push_back(static_cast<std::uint8_t>(i * 37 + i / 3));
            }
            OpenedImage opened(fixture.build());
            ASSERT_EQ(opened.status, IMAGE_OK);
            std::vector<int> got = opened.row(0, width - 1, 0);
            for (int x = 0; x < width; ++x) {
                unsigned v =
                    static_cast<unsigned>(fixture.pixels[2u * static_cast<unsigned>(x)]) |
                    static_cast<unsigned>(fixture.pixels[2u * static_cast<unsigned>(x) + 1]) << 8;
                std::vector<int> want;
                for (std::uint32_t mask : {l.red, l.green, l.blue}) {
                    unsigned shift = static_cast<unsigned>(__builtin_ctz(mask));
                    unsigned maximum = mask >> shift;
                    unsigned value = (v & mask) >> shift;
                    want.push_back(maximum <= 31 ? EXPAND_5_TO_8[value]
                                                 : static_cast<int>(value * 255 / maximum));
                }
                ASSERT_EQ(std::vector<int>(got.begin() + 3 * x, got.begin() + 3 * x + 3), want)
                    << std::hex << l.red << " " << l.green << " " << l.blue << std::dec << ", "
                    << width << " wide, pixel " << x;
            }
        }
    }
}

// The input file against a model of its bytes: reads of every size around the
// buffer's, moves into and out of what the buffer holds, past the end and back,
// with the read buffer and without it.
TEST(InputFile, ReadsAndMovesDeliverTheFilesBytes) {
    TempDir dir;
    const std::size_t size = 2 * INPUT_BUFFER_SIZE + 1000;
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::string path = dir.file("data.bin");
    write_file(path, bytes);
    const std::int64_t B = static_cast<std::int64_t>(INPUT_BUFFER_SIZE);
    struct Step {
        std::int64_t move;
        std::int64_t read;
    };
    const Step steps[] = {{0, 18},   {0, 0},      {10, 12288},  {-5, 5},      {0, B - 1},
                          {0, 1},    {0, B},      {-B, B + 1},  {3, 2 * B},   {-100, 50},
                          {40, 1},   {-2 * B, 7}, {B + 9, 300}, {-1, 1},      {700, 10},
                          {-20, 20}, {5000, 1},   {0, 0},       {-3000, 2999}};
    // A small read, then one that takes what the buffer holds and still
    // wants more than a whole buffer; a read straight past the buffer, then
    // a step back into the bytes that read brought.
    const Step carry[] = {{0, 18}, {0, 2 * B - 10}, {-(2 * B + 8), 3}, {0, 7}, {0, B - 10},
                          {0, B},  {-5, 5}};
    for (int run = 0; run < 4; ++run) {
        bool buffered = run % 2 == 0;
        const Step* first = run < 2 ? steps : carry;
        const Step* last = run < 2 ? std::end(steps) : std::end(carry);
        InputFile file;
        ASSERT_EQ(input_open(file, path.c_str()), STATUS_OK);
        if (!buffered) {
            memory_release_aligned(file.buffer);  // as when there was no memory for it
            file.buffer = nullptr;
        }
        std::int64_t position = 0;
        int n = 0;
        for (const Step* at = first; at != last; ++at) {
            const Step& step = *at;
            SCOPED_TRACE(testing::Message()
                         << (buffered ? "buffered" : "unbuffered") << ", step " << n++);
            ASSERT_EQ(input_move(file, step.move), STATUS_OK);
            position += step.move;
            ASSERT_EQ(static_cast<std::int64_t>(input_position(file)), position);
            std::int64_t left = static_cast<std::int64_t>(size) - position;
            std::int64_t expected = std::max<std::int64_t>(0, std::min(step.read, left));
            Bytes got(static_cast<std::size_t>(step.read));  // exact size
            ASSERT_EQ(input_read(file, got.data(), got.size()), expected);
            for (std::int64_t i = 0; i < expected; ++i) {
                ASSERT_EQ(got[static_cast<std::size_t>(i)],
                          bytes[static_cast<std::size_t>(position + i)])
                    << "byte " << i;
            }
            position += expected;
            ASSERT_EQ(static_cast<std::int64_t>(input_position(file)), position);
        }
    }
}

TEST(InputFile, RefusalsLeaveThePositionAsItWas) {
    TempDir dir;
    std::string path = dir.file("data.bin");
    write_file(path, Bytes(100, 1));
    InputFile file;
    EXPECT_EQ(input_open(file, dir.file("missing.bin").c_str()), STATUS_IO_FAILED);
    EXPECT_EQ(file.descriptor, -1);
    std::uint8_t byte = 0;
    EXPECT_EQ(input_read(file, &byte, 1), -1);
    EXPECT_EQ(input_move(file, 1), STATUS_IO_FAILED);

    ASSERT_EQ(input_open(file, path.c_str()), STATUS_OK);
    ASSERT_EQ(input_move(file, 40), STATUS_OK);
    EXPECT_EQ(input_move(file, -41), STATUS_IO_FAILED);  // before the first byte
    EXPECT_EQ(input_move(file, INT64_MIN), STATUS_IO_FAILED);
    EXPECT_EQ(input_position(file), 40u);
    EXPECT_EQ(input_move(file, -40), STATUS_OK);
    EXPECT_EQ(input_position(file), 0u);
    Bytes some(30);
    EXPECT_EQ(input_read(file, some.data(), some.size()), 30);
    input_close(file);
    EXPECT_EQ(file.descriptor, -1);
    EXPECT_EQ(file.buffer, nullptr);
    EXPECT_EQ(input_position(file), 0u);  // a closed file stands at its start

#ifdef _WIN32
    // A folder does not open on Windows.
    EXPECT_EQ(input_open(file, dir.path().c_str()), STATUS_IO_FAILED);
#else
    // A directory opens, but a read fails.
    ASSERT_EQ(input_open(file, dir.path().c_str()), STATUS_OK);
    EXPECT_EQ(input_read(file, &byte, 1), -1);
    EXPECT_EQ(input_position(file), 0u);
#endif
}

// Reads and forward moves over a pipe deliver what they deliver from a
// file: skips that the pipe brings one byte at a time, a move back to the
// first byte the buffer holds, and a skip that the pipe's end cuts short.
TEST(InputFile, APipeDeliversTheFilesBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "needs named pipes (mkfifo), which Windows lacks";
#else
    TempDir dir;
    const std::int64_t B = static_cast<std::int64_t>(INPUT_BUFFER_SIZE);
    const std::size_t size = static_cast<std::size_t>(2 * B + 500);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + i / 253);
    write_file(dir.file("data.bin"), bytes);
    constexpr std::int64_t BACK_TO_BUFFER_START = INT64_MIN;
    struct Step {
        std::int64_t move;
        std::int64_t read;
    };
    // Bytes [30, 60) come one a write with pauses: the skip to 100 meets them.
    const Step steps[] = {{0, 18},
                          {82, 7},
                          {BACK_TO_BUFFER_START, 20},
                          {B, 300},
                          {3, 2 * B - 200},
                          {BACK_TO_BUFFER_START, 2},
                          {B, 10},
                          {0, 1}};
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        std::string path = dir.file(pipe ? "fifo" : "data.bin");
        std::unique_ptr<FifoFeeder> feeder;
        if (pipe) {
            feeder = std::make_unique<FifoFeeder>(
                path, bytes, std::vector<FifoFeeder::Piece>{{18, false}, {12, false}, {30, true}});
        }
        InputFile file;
        ASSERT_EQ(input_open(file, path.c_str()), STATUS_OK);
        std::int64_t position = 0;
        int n = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            std::int64_t move = step.move;
            if (move == BACK_TO_BUFFER_START) {
                move = static_cast<std::int64_t>(file.descriptor_position - file.end) - position;
            }
            std::int64_t target = position + move;
            // A file is positioned past its end, a pipe read up to it.
            bool past_end = target > static_cast<std::int64_t>(size);
            Status wanted = pipe && past_end ? STATUS_IO_FAILED : STATUS_OK;
            ASSERT_EQ(input_move(file, move), wanted) << "to " << target;
            if (wanted != STATUS_OK) {
                // Cut short by the end: the end of the data, not a system error.
                EXPECT_EQ(file.error, 0);
                break;
            }
            position = target;
            std::int64_t expected = std::max<std::int64_t>(
                0, std::min<std::int64_t>(step.read, static_cast<std::int64_t>(size) - position));
            Bytes got(static_cast<std::size_t>(step.read));
            ASSERT_EQ(input_read(file, got.data(), got.size()), expected);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(position)));
            position += expected;
            ASSERT_EQ(static_cast<std::int64_t>(input_position(file)), position);
        }
    }
#endif
}
