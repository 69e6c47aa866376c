// Proof by a real PostScript interpreter: Ghostscript renders converted files
// and the vector example, and the rendered colours are checked. Inputs come
// from the tests' own fixtures and from independent TGA encoders (Pillow,
// netpbm) where they are installed. Without Ghostscript the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "test_support.h"

namespace {

bool have(const std::string& program) {
    return access(program.c_str(), X_OK) == 0;
}

const char* GS = "/usr/bin/gs";
const char* PYTHON = "/usr/bin/python3";

struct Raster {
    int width = 0;
    int height = 0;
    std::string pixels;  // RGB, rows top to bottom
    std::vector<int> at(int x, int y) const {
        std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        3;
        return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
                static_cast<unsigned char>(pixels[i + 2])};
    }
};

// Renders an EPS file at 144 dpi, cropped to its bounding box.
Raster render(const TempDir& dir, const std::string& eps) {
    std::string ppm = dir.file("render.ppm");
    RunResult result = run_program({GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop",
                                    "-sDEVICE=ppmraw", "-r144", "-o", ppm, eps},
                                   dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.output;
    std::string bytes = read_file(ppm);
    Raster raster;
    // P6 header: four fields separated by white space, '#' comments skipped.
    std::size_t cursor = 0;
    int fields[3] = {0, 0, 0};
    for (int field = -1; field < 3; ++field) {
        while (cursor < bytes.size() &&
               (std::isspace(static_cast<unsigned char>(bytes[cursor])) || bytes[cursor] == '#')) {
            if (bytes[cursor] == '#') cursor = bytes.find('\n', cursor);
            if (cursor == std::string::npos) break;
            ++cursor;
        }
        std::size_t end = cursor;
        while (end < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[end]))) ++end;
        std::string token = cursor < bytes.size() ? bytes.substr(cursor, end - cursor) : "";
        if (field == -1 && token != "P6") {
            ADD_FAILURE() << "no PPM from gs";
            return raster;
        }
        if (field >= 0) fields[field] = std::atoi(token.c_str());
        cursor = end;
    }
    raster.width = fields[0];
    raster.height = fields[1];
    int consumed = static_cast<int>(cursor);
    raster.pixels = bytes.substr(static_cast<std::size_t>(consumed) + 1);
    EXPECT_EQ(raster.pixels.size(),
              static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3);
    return raster;
}

// Converts `name` in dir and checks that the centre of every image cell shows
// the colour tavrel's reader gives that stored pixel (stored row 0 at the bottom).
void expect_rendering_matches(const TempDir& dir, const std::string& name) {
    RunResult result = run_program({TAVREL_PATH, name, "out.eps"}, dir.path());
    ASSERT_EQ(result.exit_status, 0) << name << result.output;
    ImageReader reader;
    ASSERT_EQ(image_open(reader, dir.file(name).c_str()), STATUS_OK);
    Raster raster = render(dir, dir.file("out.eps"));
    ASSERT_GT(raster.width, 0);
    std::vector<std::uint8_t> row(reader.width * 3u);
    int mismatches = 0;
    for (int r = 0; r < reader.height; ++r) {
        ASSERT_EQ(image_read_row(reader, 0, reader.width - 1, r, row.data()), STATUS_OK);
        for (int c = 0; c < reader.width; ++c) {
            int x = static_cast<int>((c + 0.5) * raster.width / reader.width);
            int y = static_cast<int>((1.0 - (r + 0.5) / reader.height) * raster.height);
            std::size_t at = static_cast<std::size_t>(c) * 3;
            std::vector<int> want = {row[at], row[at + 1], row[at + 2]};
            if (raster.at(x, y) != want && ++mismatches < 5) {
                ADD_FAILURE() << name << " cell " << c << "," << r;
            }
        }
    }
    EXPECT_EQ(image_close(reader), STATUS_OK);
    EXPECT_EQ(mismatches, 0) << name;
}

// A w x h fixture whose every pixel differs, in 16, 24 or 32 bits.
TgaFixture pattern(std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                   std::uint8_t descriptor) {
    TgaFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = depth;
    fixture.descriptor = descriptor;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned value = static_cast<unsigned>(x * 37 + y * 91 + 11);
            if (depth == 16) {
                unsigned word = ((value * 7) & 0x7FFF) | 0x8000;  // bit 15 set and ignored
                fixture.pixels.push_back(static_cast<std::uint8_t>(word));
                fixture.pixels.push_back(static_cast<std::uint8_t>(word >> 8));
                continue;
            }
            fixture.pixels.push_back(static_cast<std::uint8_t>(value));
            fixture.pixels.push_back(static_cast<std::uint8_t>(value * 3));
            fixture.pixels.push_back(static_cast<std::uint8_t>(value * 5));
            if (depth == 32) fixture.pixels.push_back(static_cast<std::uint8_t>(value * 7));
        }
    }
    return fixture;
}

}  // namespace

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have(GS)) GTEST_SKIP() << "Ghostscript is not installed";
    }
};

TEST_F(Render, OwnFixtures) {
    TempDir dir;
    struct Case {
        const char* name;
        TgaFixture fixture;
    };
    for (const Case& c :
         {Case{"bits16.pix", pattern(7, 5, 16, 0)}, Case{"bits24.tga", pattern(6, 4, 24, 0)},
          Case{"topdown24.tga", pattern(6, 4, 24, 0x20)},
          Case{"bits32.bpx", pattern(5, 6, 32, 0x28)}}) {
        write_file(dir.file(c.name), c.fixture.build());
        expect_rendering_matches(dir, c.name);
    }
    // The worked example, colours by name: stored row 0 (red, green, blue) at the bottom.
    ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, dir.path()}, dir.path()).exit_status, 0);
    expect_rendering_matches(dir, "photo.pix");
    Raster photo = render(dir, dir.file("out.eps"));
    EXPECT_EQ(photo.at(photo.width / 6, photo.height * 3 / 4), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(photo.at(photo.width / 2, photo.height / 4), (std::vector<int>{128, 128, 128}));
    expect_rendering_matches(dir, "SUNSET.PIX");
}

TEST_F(Render, PillowEncodedImages) {
    if (!have(PYTHON) || run_program({PYTHON, "-c", "import PIL"}, "/").exit_status != 0) {
        GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    }
    TempDir dir;
    write_file(
        dir.file("make.py"),
        "from PIL import Image\n"
        "for mode, name, orientation in [('RGB', 'pil24.tga', -1), ('RGB', 'pil24top.tga', 1),\n"
        "                                 ('RGBA', 'pil32.tga', -1), ('RGBA', 'pil32top.tga', "
        "1)]:\n"
        "    im = Image.new(mode, (6, 5))\n"
        "    for y in range(5):\n"
        "        for x in range(6):\n"
        "            c = ((x * 45 + 10) % 256, (y * 60 + 5) % 256, (x * y * 23) % 256)\n"
        "            im.putpixel((x, y), c + ((200,) if mode == 'RGBA' else ()))\n"
        "    im.save(name, orientation=orientation)\n");
    ASSERT_EQ(run_program({PYTHON, "make.py"}, dir.path()).exit_status, 0);
    for (const char* name : {"pil24.tga", "pil24top.tga", "pil32.tga", "pil32top.tga"}) {
        std::string file = read_file(dir.file(name));
        ASSERT_GT(file.size(), 18u) << name;
        ASSERT_EQ(file[2], 2) << name << ": not uncompressed true colour";
        expect_rendering_matches(dir, name);
    }
    // Pillow's bottom-up file stores the picture's bottom row first, so the
    // EPS shows the picture upright: the top-left pixel (10, 5, 0) at the top left.
    RunResult result = run_program({TAVREL_PATH, "pil24.tga", "up.eps"}, dir.path());
    ASSERT_EQ(result.exit_status, 0);
    Raster up = render(dir, dir.file("up.eps"));
    EXPECT_EQ(up.at(up.width / 12, up.height / 10), (std::vector<int>{10, 5, 0}));
}

TEST_F(Render, NetpbmEncodedImage) {
    if (!have("/usr/bin/ppmtotga")) GTEST_SKIP() << "netpbm is not installed";
    TempDir dir;
    std::string ppm = "P6 4 3 255\n";
    for (int i = 0; i < 12; ++i) ppm += {char(i * 20), char(255 - i * 20), char(i * 7)};
    write_file(dir.file("in.ppm"), ppm);
    RunResult result = run_program({"/usr/bin/ppmtotga", "-rgb", "-norle", "in.ppm"}, dir.path());
    ASSERT_EQ(result.exit_status, 0);
    write_file(dir.file("netpbm.tga"), result.output);
    expect_rendering_matches(dir, "netpbm.tga");
}

TEST_F(Render, VectorDrawing) {
    TempDir dir;
    struct Point {
        int x, y;                       // drawing coordinates, points
        std::vector<int> colour, grey;  // expected renderings
    };
    // Grey levels: 0.30 R + 0.59 G + 0.11 B, within one step of rounding.
    const Point points[] = {
        {50, 50, {255, 0, 0}, {77, 77, 77}},           // filled path
        {155, 140, {0, 0, 255}, {28, 28, 28}},         // second path
        {150, 50, {0, 160, 0}, {94, 94, 94}},          // placed object at its offset
        {50, 150, {255, 128, 0}, {152, 152, 152}},     // coloured object's fill
        {100, 100, {255, 255, 255}, {255, 255, 255}},  // untouched page
    };
    for (bool grey : {false, true}) {
        std::string eps = dir.file(grey ? "grey.eps" : "colour.eps");
        std::vector<std::string> arguments = {VECTOR_DRAWING_PATH, eps};
        if (grey) arguments.push_back("grey");
        ASSERT_EQ(run_program(arguments, dir.path()).exit_status, 0);
        Raster raster = render(dir, eps);
        ASSERT_EQ(raster.width, 400);
        ASSERT_EQ(raster.height, 400);
        for (const Point& p : points) {
            std::vector<int> got = raster.at(p.x * 2, (200 - p.y) * 2);
            const std::vector<int>& want = grey ? p.grey : p.colour;
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(got[i], want[i], 1)
                    << (grey ? "grey" : "colour") << " at " << p.x << "," << p.y;
            }
        }
    }
}
