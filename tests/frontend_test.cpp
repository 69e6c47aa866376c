// The front end's pure parts: extension rules and the page height.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <tavrel/convert/convert.h>
#include <tavrel/frontend/command_line.h>
#include <tavrel/image/image_reader.h>

#include "test_support.h"

using namespace tavrel;

namespace {

// What an extension finder returned for name, against the extension wanted
// (null: none).
void expect_extension(const char* found, const char* wanted, const char* name) {
    if (wanted == nullptr) {
        EXPECT_EQ(found, nullptr) << name;
    } else {
        ASSERT_NE(found, nullptr) << name;
        EXPECT_STREQ(found, wanted) << name;
    }
}

}  // namespace

TEST(CommandLine, FindExtensionIsTheFirstDot) {
    struct Case {
        const char* name;
        const char* extension;  // null: none
    };
    for (const Case& c : {Case{"SUNSET.PIX", ".PIX"}, Case{"SUN.SET.PIX", ".SET.PIX"},
                          Case{"..\\SUNSET.PIX", "..\\SUNSET.PIX"},
                          Case{"D:\\MY.DIR\\SUNSET.PIX", ".DIR\\SUNSET.PIX"}, Case{"SUNSET.", "."},
                          Case{"SUNSET", nullptr}, Case{"", nullptr}}) {
        expect_extension(find_extension(c.name), c.extension, c.name);
    }
}

TEST(CommandLine, AnOutputsOwnExtensionIsInItsLastComponent) {
    struct Case {
        const char* name;
        const char* extension;  // null: none
    };
    for (const Case& c :
         {Case{"B.PIX", ".PIX"}, Case{"a.b.tga", ".tga"}, Case{"sub/../b.Bpx", ".Bpx"},
          Case{"/abs/dir.pix/OUT", nullptr}, Case{"d.pix/", nullptr}, Case{"OUT", nullptr},
          Case{"../OUT.PS", ".PS"}, Case{"x/.pix", ".pix"}, Case{"", nullptr}}) {
        expect_extension(find_own_extension(c.name), c.extension, c.name);
    }
}

TEST(CommandLine, AcceptedExtensions) {
    struct Case {
        const char* extension;
        int accepted;
    };
    for (const Case& c :
         {Case{".pix", 1}, Case{".PIX", 1}, Case{".Tga", 1}, Case{".bPx", 1}, Case{".TGA", 1},
          Case{".BPX", 1}, Case{".tgA", 1}, Case{".pi@", 0}, Case{".pi[", 0}, Case{".PI`", 0},
          Case{".PI{", 0}, Case{".pi", 0}, Case{".pixx", 0}, Case{".SET.PIX", 0}, Case{".", 0},
          Case{".p\xC9x", 0}, Case{".eps", 0}}) {
        EXPECT_EQ(is_image_extension(c.extension), c.accepted) << c.extension;
    }
    EXPECT_EQ(is_image_extension(nullptr), 0);
}

TEST(Page, HeightInTheRuleOrder) {
    EXPECT_EQ(page_height(512, 400, 800, 1024), 285.64453125);
    EXPECT_EQ(page_height(640, 480, 1024, 1024), 351.0);
    EXPECT_EQ(page_height(2, 2, 800, 1024), 365.625);
    EXPECT_EQ(page_height(3, 2, 800, 1024), 243.75);
    EXPECT_EQ(page_height(7, 0, 800, 1024), 0.0);
    EXPECT_FALSE(std::isfinite(page_height(0, 5, 800, 1024)));
    EXPECT_FALSE(std::isfinite(page_height(5, 5, 800, 0)));
    EXPECT_FALSE(std::isfinite(page_height(0, 0, 800, 1024)));
    EXPECT_LT(page_height(5, 5, 800, -32768), 0.0);  // negative: placed upside down, kept
    // 3.9990234375: rounding down keeps the zero inside the six digits.
    MemorySink memory;
    EpsWriter writer;
    ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
    writer.width = PAGE_WIDTH;
    writer.height = page_height(640, 7, 800, 1024);
    ASSERT_EQ(eps_begin_image(writer, 640, 7, 1), STATUS_OK);
    ASSERT_EQ(text_flush(writer.stream), STATUS_OK);
    EXPECT_NE(memory.bytes.find("\r\n468 3.99902 scale \r\n"), std::string::npos) << memory.bytes;
}

// No columns at all: a complete document of empty rows.
TEST(Driver, NoColumnsGiveACompleteDocument) {
    TempDir dir;
    write_file(dir.file("in.pix"), rgb_image(5, 4).build());
    std::string input = dir.file("in.pix");
    Conversion conversion;
    ASSERT_EQ(convert_open(conversion, input.c_str()), CONVERT_OK);
    std::string output = dir.file("none.eps");
    EXPECT_EQ(convert_image(conversion, output.c_str(), 2, 0, 1, 3, nullptr), CONVERT_OK)
        << conversion.failure.what;
    convert_close(conversion);
    std::string eps = read_file(output);
    EXPECT_NE(eps.find("\r\n/hline 0 string def \r\n0 4 8 [ 0 0 0 4 0 0 ] \r\n"),
              std::string::npos);
    EXPECT_EQ(eps.substr(eps.size() - 42), "false 3 colorimage \r\ngrestore \r\nshowpage\r\n");
}

// A range of columns and rows that does not start at 0: the prologue
// describes the range, and its rows hold the range's pixels.
TEST(Driver, ARangeOfTheImage) {
    TempDir dir;
    TgaFixture fixture = rgb_image(5, 4);  // pixel bytes i * 13, blue, green, red
    write_file(dir.file("in.pix"), fixture.build());
    std::string input = dir.file("in.pix");
    Conversion conversion;
    ASSERT_EQ(convert_open(conversion, input.c_str()), CONVERT_OK);
    std::string output = dir.file("range.eps");
    std::string rows_seen;
    ConvertHooks hooks;
    hooks.context = &rows_seen;
    hooks.row = [](void* seen, std::int32_t row) {
        *static_cast<std::string*>(seen) += std::to_string(row) + " ";
    };
    hooks.rows_done = [](void* seen) { *static_cast<std::string*>(seen) += "done"; };
    EXPECT_EQ(convert_image(conversion, output.c_str(), 1, 2, 3, 3, &hooks), CONVERT_OK);
    convert_close(conversion);
    EXPECT_EQ(rows_seen, "2 3 done");
    std::string eps = read_file(output);
    EXPECT_NE(eps.find("\r\n/hline 9 string def \r\n3 2 8 [ 3 0 0 2 0 0 ] \r\n"),
              std::string::npos);
    std::string rows;
    for (int row = 2; row <= 3; ++row) {
        for (int column = 1; column <= 3; ++column) {
            std::size_t at = static_cast<std::size_t>((row * 5 + column) * 3);
            for (int channel : {2, 1, 0}) {  // stored blue, green, red
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X",
                              fixture.pixels[at + static_cast<std::size_t>(channel)]);
                rows += digits;
            }
        }
        rows += "\r\n";
    }
    EXPECT_NE(eps.find("false 3 colorimage \r\n" + rows + "grestore "), std::string::npos) << eps;
}

// Sizes and aspects whose box differs in its last digit when the page
// height is computed with 64-bit intermediates (x87) instead of a double at
// each step: every build must write the double's box line.
TEST(Page, BoxLinesThatExtendedPrecisionWouldChange) {
    struct Case {
        std::uint16_t columns, rows;
        std::int16_t numerator, denominator;
        const char* box;
    };
    const Case cases[] = {
        {79, 79, 800, 1024, "%%BoundingBox: 72.00 72.00 540.00 437.62"},
        // 79.998046875: the carry runs through the leading digit.
        {320, 7, 800, 1024, "%%BoundingBox: 72.00 72.00 540.00 80.00"},
        {81, 63, 800, 1024, "%%BoundingBox: 72.00 72.00 540.00 356.37"},
        {81, 171, 800, 1024, "%%BoundingBox: 72.00 72.00 540.00 843.87"},
        {115, 253, 800, 1024, "%%BoundingBox: 72.00 72.00 540.00 876.37"},
        {160, 157, 1024, 1024, "%%BoundingBox: 72.00 72.00 540.00 531.22"},
        {160, 247, 1024, 1024, "%%BoundingBox: 72.00 72.00 540.00 794.47"},
        {160, 21, 3, 7, "%%BoundingBox: 72.00 72.00 540.00 98.32"},
        {320, 322, 3, 7, "%%BoundingBox: 72.00 72.00 540.00 273.82"},
        {79, 79, -800, 1024, "%%BoundingBox: 72.00 -293.62 540.00 72.00"},
        {81, 135, -800, 1024, "%%BoundingBox: 72.00 -537.37 540.00 72.00"},
    };
    for (const Case& c : cases) {
        MemorySink memory;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.origin_x = writer.origin_y = PAGE_ORIGIN;
        writer.width = PAGE_WIDTH;
        writer.height = page_height(c.columns, c.rows, c.numerator, c.denominator);
        ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
        ASSERT_EQ(eps_begin_image(writer, c.columns, c.rows, 1), STATUS_OK);
        ASSERT_EQ(eps_finish(writer), STATUS_OK);
        std::size_t start = memory.bytes.find("%%BoundingBox:");
        ASSERT_NE(start, std::string::npos);
        std::string line = memory.bytes.substr(start, memory.bytes.find("\r\n", start) - start);
        EXPECT_EQ(line.substr(0, line.find_last_not_of(' ') + 1), c.box)
            << c.columns << " x " << c.rows << " at " << c.numerator << "/" << c.denominator;
    }
}

namespace {

// The raster rows of a document: the lines between the colorimage line and
// "grestore".
std::string raster_of(const std::string& eps) {
    const std::string start = "false 3 colorimage \r\n";
    std::size_t from = eps.find(start) + start.size();
    return eps.substr(from, eps.find("grestore ") - from);
}

// Plain hex of the fixture's stored pixel (x, y), as red, green, blue.
std::string pixel_hex(const TgaFixture& fixture, int x, int y) {
    const std::uint8_t* bgr =
        &fixture.pixels[static_cast<std::size_t>((y * fixture.width + x) * 3)];
    char text[7];
    std::snprintf(text, sizeof text, "%02X%02X%02X", bgr[2], bgr[1], bgr[0]);
    return text;
}

}  // namespace

// With the origin honoured, an image stored top row first is painted from
// its last stored row, one stored right to left with each row's pixels the
// other way; without, every byte is tavrel's. The aspect option serves
// images without a layout block; a block's own aspect wins.
TEST(Driver, OriginAndAspectOptions) {
    TempDir dir;
    struct Case {
        std::uint8_t descriptor;
        bool honour;
        bool reversed_rows, mirrored;
    };
    const Case cases[] = {{0x00, true, false, false},  {0x20, true, true, false},
                          {0x10, true, false, true},   {0x30, true, true, true},
                          {0x30, false, false, false}, {0x28, true, true, false}};
    for (const Case& c : cases) {
        TgaFixture fixture = rgb_image(3, 4);
        fixture.descriptor = c.descriptor;
        std::string input = dir.file("in.tga");
        write_file(input, fixture.build());
        Conversion conversion;
        conversion.options.honour_origin = c.honour;
        std::string output = dir.file("out.eps");
        ASSERT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_OK);
        std::string expected;
        for (int line = 0; line < 4; ++line) {
            int y = c.reversed_rows ? 3 - line : line;
            for (int column = 0; column < 3; ++column) {
                expected += pixel_hex(fixture, c.mirrored ? 2 - column : column, y);
            }
            expected += "\r\n";
        }
        EXPECT_EQ(raster_of(read_file(output)), expected) << int(c.descriptor) << " " << c.honour;
    }
    // A range of a mirrored image: the painted columns 0..1 are stored 2..1.
    TgaFixture fixture = rgb_image(3, 2);
    fixture.descriptor = 0x10;
    write_file(dir.file("in.tga"), fixture.build());
    Conversion ranged;
    ranged.options.honour_origin = true;
    std::string input = dir.file("in.tga"), output = dir.file("range.eps");
    ASSERT_EQ(convert_open(ranged, input.c_str()), CONVERT_OK);
    ASSERT_EQ(convert_image(ranged, output.c_str(), 0, 1, 1, 1, nullptr), CONVERT_OK);
    convert_close(ranged);
    EXPECT_EQ(raster_of(read_file(output)),
              pixel_hex(fixture, 2, 1) + pixel_hex(fixture, 1, 1) + "\r\n");

    struct AspectCase {
        bool block;
        std::int16_t numerator, denominator;
        const char* scale;
    };
    for (const AspectCase& c :
         {AspectCase{false, 1, 1, "468 624 scale"}, AspectCase{false, 0, 0, "468 487.5 scale"},
          AspectCase{true, 1, 1, "468 1248 scale"}}) {
        TgaFixture image = rgb_image(3, 4);
        if (c.block) image.id_field = layout_block(3, 0xFF0000, 0xFF00, 0xFF, 2, 1);
        write_file(dir.file("in.tga"), image.build());
        Conversion conversion;
        conversion.options.aspect_numerator = c.numerator;
        conversion.options.aspect_denominator = c.denominator;
        ASSERT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_OK);
        EXPECT_NE(read_file(output).find(std::string("\r\n") + c.scale + " \r\n"),
                  std::string::npos)
            << c.scale;
    }
}

// A caller that stops a conversion: before its output exists nothing is
// created; during the rows the partial output is removed; the reason says so.
TEST(Driver, AStoppedConversionLeavesNoOutput) {
    TempDir dir;
    write_file(dir.file("in.tga"), rgb_image(4, 50).build());
    std::string input = dir.file("in.tga"), output = dir.file("out.eps");
    for (int allowed : {0, 1, 20}) {
        int asked = 0;
        struct Watch {
            int* asked;
            int allowed;
        } watch{&asked, allowed};
        ConvertHooks hooks;
        hooks.context = &watch;
        hooks.proceed = [](void* context) {
            Watch& w = *static_cast<Watch*>(context);
            return (*w.asked)++ < w.allowed;
        };
        Conversion conversion;
        EXPECT_EQ(convert_file(conversion, input.c_str(), output.c_str(), &hooks), CONVERT_FAILED);
        char reason[128];
        EXPECT_STREQ(convert_failure_text(conversion, reason, sizeof reason),
                     "the conversion was stopped");
        EXPECT_FALSE(file_exists(output)) << allowed;
        EXPECT_EQ(asked, allowed + 1);
    }
}
