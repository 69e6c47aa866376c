// Proof by a real PostScript interpreter: Ghostscript renders converted files
// and the vector example, and the rendered colours are checked against the
// colours the test gave the encoder, never against the project's own reader. Inputs come
// from the tests' own fixtures and from independent TGA encoders (Pillow,
// netpbm) where they are installed. Without Ghostscript the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tavrel;

namespace {

// The renderers are programs of the build machine: a Windows build under
// wine has none of them.
bool have(const std::string& program) {
#ifdef _WIN32
    (void)program;
    return false;
#else
    return access(program.c_str(), X_OK) == 0;
#endif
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

using Rgb = std::vector<int>;

// What the page must show: width x height cells, the top row first, each the
// colour the test gave the encoder.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> cells;
    const Rgb& at(int x, int y) const {
        return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)];
    }
};

// The picture a colour rule gives, row 0 at the top of the page.
template <typename Colour>
Picture picture(int width, int height, Colour colour) {
    Picture out;
    out.width = width;
    out.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) out.cells.push_back(colour(x, y));
    }
    return out;
}

// Checks that the centre of every cell of the rendered page shows the
// expected picture's colour.
void expect_page_shows(const TempDir& dir, const std::string& eps, const std::string& name,
                       const Picture& expected) {
    Raster raster = render(dir, dir.file(eps));
    ASSERT_GT(raster.width, 0);
    int mismatches = 0;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            int px = static_cast<int>((x + 0.5) * raster.width / expected.width);
            int py = static_cast<int>((y + 0.5) * raster.height / expected.height);
            if (raster.at(px, py) != expected.at(x, y) && ++mismatches < 5) {
                ADD_FAILURE() << name << " cell " << x << "," << y << " from the top";
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << name;
}

// Converts `name` in dir with tavrel and checks its page.
void expect_rendering_shows(const TempDir& dir, const std::string& name, const Picture& expected) {
    RunResult result = run_program({TAVREL_PATH, name, "out.eps"}, dir.path());
    ASSERT_EQ(result.exit_status, 0) << name << result.output;
    expect_page_shows(dir, "out.eps", name, expected);
}

// A 5-bit channel widened to 8 bits: i x 255 / 31, rounded down.
int widen5(unsigned value) {
    return static_cast<int>(value * 255 / 31);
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

// The colour of pattern()'s stored pixel (x, stored row r), as it was encoded.
Rgb pattern_colour(int x, int r, std::uint8_t depth) {
    unsigned value = static_cast<unsigned>(x * 37 + r * 91 + 11);
    if (depth == 16) {
        unsigned word = (value * 7) & 0x7FFF;
        return {widen5(word >> 10 & 31), widen5(word >> 5 & 31), widen5(word & 31)};
    }
    return {static_cast<int>(value * 5 & 255), static_cast<int>(value * 3 & 255),
            static_cast<int>(value & 255)};
}
}  // namespace

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have(GS))
            GTEST_SKIP() << "Ghostscript (/usr/bin/gs) is not installed where this build runs";
    }
};

// Stored rows are painted in stored order, the first at the bottom of the
// page, whatever the descriptor says.
TEST_F(Render, OwnFixtures) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uint16_t width, height;
        std::uint8_t depth, descriptor;
    };
    for (const Case& c :
         {Case{"bits16.pix", 7, 5, 16, 0}, Case{"bits24.tga", 6, 4, 24, 0},
          Case{"topdown24.tga", 6, 4, 24, 0x20}, Case{"bits32.bpx", 5, 6, 32, 0x28}}) {
        write_file(dir.file(c.name), pattern(c.width, c.height, c.depth, c.descriptor).build());
        expect_rendering_shows(dir, c.name, picture(c.width, c.height, [&](int x, int y) {
                                   return pattern_colour(x, c.height - 1 - y, c.depth);
                               }));
    }
    // The worked example: stored row 0 (red, green, blue) at the bottom,
    // white, mid grey and black above it.
    ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, dir.path()}, dir.path()).exit_status, 0);
    const Rgb photo[2][3] = {{{255, 255, 255}, {128, 128, 128}, {0, 0, 0}},
                             {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
    expect_rendering_shows(dir, "photo.pix",
                           picture(3, 2, [&](int x, int y) { return photo[y][x]; }));
    // SUNSET.PIX, as the sample generator draws it (hue bars across, a
    // brightness ramp up from stored row 0, a checker inset), each channel
    // stored in five bits; 400 rows bottom-up.
    expect_rendering_shows(
        dir, "SUNSET.PIX", picture(512, 400, [](int x, int y) {
            const Rgb bars[6] = {{255, 0, 0},   {255, 255, 0}, {0, 255, 0},
                                 {0, 255, 255}, {0, 0, 255},   {255, 0, 255}};
            int r = 399 - y;  // the stored row
            int ramp = r * 255 / 399;
            Rgb c = bars[x * 6 / 512];
            for (int& channel : c) channel = channel * ramp / 255;
            if (x > 170 && x < 341 && r > 133 && r < 266 && (x / 16 + r / 16) % 2 == 0) {
                for (int& channel : c) channel = 255 - channel;
            }
            for (int& channel : c) channel = widen5(static_cast<unsigned>(channel) >> 3);
            return c;
        }));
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
    // Pillow's bottom-up files store the picture's bottom row first, so the
    // page shows the picture upright; its top-down files come out upside down.
    auto colour = [](int x, int y) {
        return Rgb{(x * 45 + 10) % 256, (y * 60 + 5) % 256, (x * y * 23) % 256};
    };
    for (const char* name : {"pil24.tga", "pil24top.tga", "pil32.tga", "pil32top.tga"}) {
        std::string file = read_file(dir.file(name));
        ASSERT_GT(file.size(), 18u) << name;
        ASSERT_EQ(file[2], 2) << name << ": not uncompressed true colour";
        bool top_down = std::string(name).find("top") != std::string::npos;
        expect_rendering_shows(dir, name, picture(6, 5, [&](int x, int y) {
                                   return colour(x, top_down ? 4 - y : y);
                               }));
    }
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
    // ppmtotga stores the bottom row first (and the input's name as its ID
    // field): the page shows the PPM as it was given, top row first.
    ASSERT_EQ(result.output[17] & 0x20, 0) << "not stored bottom-up";
    expect_rendering_shows(dir, "netpbm.tga", picture(4, 3, [](int x, int y) {
                               int i = y * 4 + x;
                               return Rgb{(i * 20) % 256, (255 - i * 20) % 256, (i * 7) % 256};
                           }));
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

// tavrel-batch --origin paints images stored top row first or right to left
// as Pillow decodes them: upright and unmirrored.
TEST_F(Render, OriginHonouredAsPillowDecodes) {
    if (!have(PYTHON) || run_program({PYTHON, "-c", "import PIL"}, "/").exit_status != 0) {
        GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    }
    TempDir dir;
    write_file(dir.file("decode.py"),
               "import sys\n"
               "from PIL import Image\n"
               "im = Image.open(sys.argv[1]).convert('RGB')\n"
               "open(sys.argv[2], 'wb').write(b'%d %d\\n' % im.size + im.tobytes())\n");
    for (int descriptor : {0x00, 0x20, 0x10, 0x30}) {
        for (int depth : {24, 32}) {
            char text[32];
            std::snprintf(text, sizeof text, "o%02Xd%d.tga", static_cast<unsigned>(descriptor),
                          depth);
            std::string name = text;
            write_file(dir.file(name), pattern(7, 5, static_cast<std::uint8_t>(depth),
                                               static_cast<std::uint8_t>(descriptor))
                                           .build());
            ASSERT_EQ(
                run_program({PYTHON, "decode.py", name, "pillow.rgb"}, dir.path()).exit_status, 0);
            std::string decoded = read_file(dir.file("pillow.rgb"));
            std::size_t header = decoded.find('\n') + 1;
            Picture expected = picture(7, 5, [&](int x, int y) {
                std::size_t at = header + static_cast<std::size_t>((y * 7 + x) * 3);
                return Rgb{static_cast<unsigned char>(decoded[at]),
                           static_cast<unsigned char>(decoded[at + 1]),
                           static_cast<unsigned char>(decoded[at + 2])};
            });
            RunResult result = run_program({TAVREL_BATCH_PATH, "--origin", name}, dir.path());
            ASSERT_EQ(result.exit_status, 0) << result.errors;
            std::string eps = name.substr(0, name.size() - 4) + ".eps";
            expect_page_shows(dir, eps, name, expected);
        }
    }
}
