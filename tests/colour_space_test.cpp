// The compact forms' first look over a colour image: the colour space it
// chooses for colour-mapped images (from their map, on a pipe too) and for
// true colour from a pipe (none: DeviceRGB as without the look); a small
// Indexed document byte for byte; and a look that is stopped, or meets a
// file that ends early, fails as the row loop would, nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tavrel/convert/convert.h>

#include "test_support.h"

namespace {

const char* GS = "/usr/bin/gs";

bool have_ghostscript() {
#ifdef _WIN32
    return false;  // the build machine's programs: a Windows build under wine has none
#else
    return access(GS, X_OK) == 0;
#endif
}

std::string render(const TempDir& dir, const std::string& eps) {
    std::string ppm = dir.file("render.ppm");
    RunResult result = run_program(
        {GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72", "-o", ppm, eps},
        dir.path());
    EXPECT_EQ(result.exit_status, 0) << eps << ": " << result.output << result.errors;
    EXPECT_EQ(result.output.find("Error"), std::string::npos) << eps << ": " << result.output;
    return read_file(ppm);
}

struct Options {
    int level = EPS_LEVEL_3;
    bool first_look = true;
};

ConvertStatus convert_as(const std::string& input, const std::string& output, Options options,
                         std::string* why = nullptr, const ConvertHooks* hooks = nullptr) {
    Conversion conversion;
    conversion.options.all_kinds = true;
    conversion.options.threads = THREADS_CALLER_ONLY;
    conversion.options.level = options.level;
    conversion.options.first_look = options.first_look;
    ConvertStatus status = convert_file(conversion, input.c_str(), output.c_str(), hooks);
    if (why != nullptr) {
        char buffer[128];
        *why = convert_failure_text(conversion, buffer, sizeof buffer);
    }
    return status;
}

// The colour space line after the scale.
std::string space_of(const std::string& document) {
    std::size_t at = document.find("scale\r\n");
    if (at == std::string::npos) return "";
    at += 7;
    return document.substr(at, document.find("setcolorspace", at) - at);
}

// A colour-mapped image (type 1, or 9 run-length coded) of 24-bit entries
// and 8-bit indices; entry i of `map` is 0xRRGGBB.
TgaFixture mapped(std::uint16_t width, std::uint16_t height, const std::vector<std::uint32_t>& map,
                  const std::vector<std::uint8_t>& indices) {
    TgaFixture fixture;
    fixture.image_type = 1;
    fixture.colour_map_type = 1;
    fixture.colour_map_length = static_cast<std::uint16_t>(map.size());
    fixture.colour_map_entry_bits = 24;
    fixture.pixel_depth = 8;
    fixture.width = width;
    fixture.height = height;
    for (std::uint32_t entry : map) {
        for (int shift : {0, 8, 16}) fixture.colour_map.push_back(std::uint8_t(entry >> shift));
    }
    fixture.pixels = indices;
    return fixture;
}

}  // namespace

class FirstLook : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_ghostscript()) GTEST_SKIP() << "Ghostscript (/usr/bin/gs) is not installed here";
    }
};

// A colour-mapped image takes its map's colours (used or not) as they are
// sorted, or DeviceGray when the map is grey: from a file and from a pipe
// alike, painting what the default form paints. A map of more than 256
// colours needs the look over the pixels, which a pipe cannot give.
TEST_F(FirstLook, ColourMappedImagesTakeTheirMap) {
    TempDir dir;
    const std::uint16_t width = 37, height = 9;
    std::vector<std::uint8_t> indices;
    for (int i = 0; i < width * height; ++i) indices.push_back(std::uint8_t(i / 5 % 3));
    // Five entries, two never used; not in order.
    std::vector<std::uint32_t> colours = {0xC03010, 0x2050A0, 0xFFFF00, 0x000001, 0x7F7F7F};
    std::vector<std::uint32_t> greys = {0x000000, 0x404040, 0xFEFEFE};
    // 300 entries, 16-bit indices; three used.
    std::vector<std::uint32_t> large;
    for (std::uint32_t i = 0; i < 300; ++i) large.push_back(i * 0x010203u);
    TgaFixture wide = mapped(width, height, large, {});
    wide.pixel_depth = 16;
    for (std::uint8_t index : indices) {
        wide.pixels.push_back(std::uint8_t(index * 100 + 1));
        wide.pixels.push_back(0);
    }
    // The same image run-length coded: a run of three, then raw packets.
    TgaFixture coded = mapped(width, height, colours, {});
    coded.image_type = 9;
    coded.pixels = {0x82, 0};
    for (std::size_t i = 3; i < indices.size(); ++i) {
        coded.pixels.push_back(0x00);
        coded.pixels.push_back(indices[i]);
    }
    struct Case {
        const char* name;
        TgaFixture image;
        const char* space;       // from a file
        const char* pipe_space;  // from a pipe
    };
    const char* five = "[/Indexed /DeviceRGB 4 <\r\n0000012050A07F7F7FC03010FFFF00\r\n>] ";
    std::vector<Case> cases = {
        {"map", mapped(width, height, colours, indices), five, five},
        {"run-length map", coded, five, five},
        {"grey map", mapped(width, height, greys, indices), "/DeviceGray ", "/DeviceGray "},
        {"large map", wide, "[/Indexed /DeviceRGB 2 <\r\n01020365CB2FCA945B\r\n>] ", "/DeviceRGB "},
    };
    for (const Case& c : cases) {
        std::string input = dir.file("mapped.tga");
        write_file(input, c.image.build());
        ASSERT_EQ(convert_as(input, dir.file("hex.eps"), {EPS_LEVEL_HEX}), CONVERT_OK) << c.name;
        std::string expected = render(dir, dir.file("hex.eps"));
        for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
            std::string label = std::string(c.name) + " at level " + std::to_string(level);
            std::string output = dir.file("compact.eps");
            ASSERT_EQ(convert_as(input, output, {level}), CONVERT_OK) << label;
            EXPECT_EQ(space_of(read_file(output)), c.space) << label;
            EXPECT_TRUE(render(dir, output) == expected) << label;
#ifndef _WIN32
            std::string fifo = dir.file("fifo.tga");
            {
                FifoFeeder feeder(fifo, c.image.build(), {});
                ASSERT_EQ(convert_as(fifo, output, {level}), CONVERT_OK) << label;
            }
            EXPECT_EQ(space_of(read_file(output)), c.pipe_space) << label << ", from a pipe";
            EXPECT_TRUE(render(dir, output) == expected) << label << ", from a pipe";
#endif
        }
    }
}

// True colour from a pipe, which cannot be read twice, keeps DeviceRGB:
// the bytes of a conversion without the look.
TEST(FirstLookPipe, TrueColourFromAPipeIsAsWithoutTheLook) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs are POSIX";
#else
    TempDir dir;
    TgaFixture image = rgb_image(40, 30);  // a running pattern of few colours
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i / 90 % 4 * 60);
    write_file(dir.file("in.tga"), image.build());
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        ASSERT_EQ(convert_as(dir.file("in.tga"), dir.file("out.eps"), {level, false}), CONVERT_OK);
        std::string without = read_file(dir.file("out.eps"));
        ASSERT_EQ(convert_as(dir.file("in.tga"), dir.file("out.eps"), {level}), CONVERT_OK);
        EXPECT_EQ(space_of(read_file(dir.file("out.eps"))), "/DeviceGray ") << level;
        {
            FifoFeeder feeder(dir.file("fifo.tga"), image.build(), {{18, false}, {100, true}});
            ASSERT_EQ(convert_as(dir.file("fifo.tga"), dir.file("out.eps"), {level}), CONVERT_OK);
        }
        EXPECT_TRUE(read_file(dir.file("out.eps")) == without) << level;
    }
#endif
}

// A small Indexed document, byte for byte from the image section on: the
// colours sorted (blue, red, white), the indices 1 1 1 0 and 2 2 2 2
// run-length coded by hand (FE 01, 00 00, FD 02, 80: seven bytes, fewer
// than the eight indices), ASCII85 from Python's base64.a85encode.
TEST(FirstLookDocument, IndexedLevel2ByteForByte) {
    TempDir dir;
    TgaFixture image;
    image.width = 4;
    image.height = 2;
    // Blue, green, red bytes: red red red blue, then white white white white.
    image.pixels = {0, 0, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0};
    for (int i = 0; i < 12; ++i) image.pixels.push_back(255);
    write_file(dir.file("in.tga"), image.build());
    ASSERT_EQ(convert_as(dir.file("in.tga"), dir.file("out.eps"), {EPS_LEVEL_2}), CONVERT_OK);
    std::string document = read_file(dir.file("out.eps"));
    std::size_t at = document.find("gsave\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(document.substr(at),
              "gsave\r\n"
              "468 182.813 scale\r\n"
              "[/Indexed /DeviceRGB 2 <\r\n"
              "0000FFFF0000FFFFFF\r\n"
              ">] setcolorspace\r\n"
              "2 dict begin\r\n"
              "/source currentfile /ASCII85Decode filter def\r\n"
              "/data source /RunLengthDecode filter def\r\n"
              "<< /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8\r\n"
              "/Decode [0 255] /ImageMatrix [4 0 0 2 0 0] /DataSource data >>\r\n"
              "image\r\n"
              "rW*!!r;qK~>\r\n"
              "data flushfile source flushfile\r\n"
              "end\r\n"
              "grestore\r\n"
              "showpage\r\n"
              "%%Trailer\r\n"
              "%%EOF\r\n");
}

namespace {

struct Watch {
    int proceed_calls = 0;
    int stop_at = 0;  // that call of proceed says stop; 0: none does
    std::vector<std::int32_t> rows;
};

ConvertHooks watching(Watch& watch) {
    ConvertHooks hooks;
    hooks.context = &watch;
    hooks.proceed = [](void* context) {
        Watch& w = *static_cast<Watch*>(context);
        return ++w.proceed_calls != w.stop_at;
    };
    hooks.row = [](void* context, std::int32_t row) {
        static_cast<Watch*>(context)->rows.push_back(row);
    };
    return hooks;
}

}  // namespace

// Stopped during the look: the conversion fails before its output exists,
// no row reported. A file that ends inside its pixels fails as without the
// look: the same reason, the same rows reported, nothing left.
TEST(FirstLookFailures, StoppedOrCutShort) {
    TempDir dir;
    TgaFixture image = rgb_image(20, 10);
    for (std::uint8_t& byte : image.pixels) byte = byte < 128 ? 0 : 200;
    Bytes bytes = image.build();
    write_file(dir.file("in.tga"), bytes);
    std::string output = dir.file("out.eps");
    for (int stop_at : {2, 5, 11}) {  // the look's first, fourth and last row
        Watch watch;
        watch.stop_at = stop_at;
        ConvertHooks hooks = watching(watch);
        std::string why;
        EXPECT_EQ(convert_as(dir.file("in.tga"), output, {}, &why, &hooks), CONVERT_FAILED);
        EXPECT_EQ(why, "the conversion was stopped");
        EXPECT_TRUE(watch.rows.empty()) << stop_at;
        EXPECT_FALSE(file_exists(output)) << stop_at;
    }
    // Cut inside row 6 (60 bytes a row).
    bytes.resize(18 + 6 * 60 + 25);
    write_file(dir.file("cut.tga"), bytes);
    std::vector<std::int32_t> rows[2];
    std::string why[2];
    for (bool look : {false, true}) {
        Watch watch;
        ConvertHooks hooks = watching(watch);
        EXPECT_EQ(convert_as(dir.file("cut.tga"), output, {EPS_LEVEL_2, look}, &why[look], &hooks),
                  CONVERT_FAILED);
        rows[look] = watch.rows;
        EXPECT_FALSE(file_exists(output)) << look;
    }
    EXPECT_EQ(why[1], why[0]);
    EXPECT_EQ(why[1], "the image data ends early");
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_EQ(rows[1].size(), 6u);
}
