// The compact EPSF-3.0 forms end to end: Ghostscript renders each one pixel
// for pixel as it renders the default form of the same image; tavrel-batch's
// --level; the library on worker threads; and the programs that take EPS
// files in (epstool, epstopdf with pdflatex, latex with dvips) where they
// are installed. Inkscape and Scribus, which need a display or a scratch
// home and compare pictures with Pillow: consumers_render.py.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include <tavrel/convert/convert.h>
#include <tavrel/eps/eps_filters.h>
#include <tavrel/eps/eps_writer.h>

#include "test_support.h"

using namespace tavrel;

namespace {

// The programs are the build machine's: a Windows build under wine has none.
bool have(const std::string& program) {
#ifdef _WIN32
    (void)program;
    return false;
#else
    return access(program.c_str(), X_OK) == 0;
#endif
}

const char* GS = "/usr/bin/gs";

// The page as Ghostscript paints it: a letter page at `dpi`, no cropping, so
// that forms whose boxes are written differently are painted alike.
std::string render(const TempDir& dir, const std::string& eps, int dpi = 72) {
    std::string ppm = dir.file("render.ppm");
    RunResult result = run_program({GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw",
                                    "-r" + std::to_string(dpi), "-o", ppm, eps},
                                   dir.path());
    EXPECT_EQ(result.exit_status, 0) << eps << ": " << result.output << result.errors;
    EXPECT_EQ(result.output.find("Error"), std::string::npos) << eps << ": " << result.output;
    std::string bytes = read_file(ppm);
    EXPECT_GT(bytes.size(), 1000u) << eps;
    return bytes;
}

// While it lives, the calling thread (and so every program it starts) may
// run only on the first `count` processors it was allowed: a process then
// leaves at most that many processors' batches of resident pages uncounted
// in its peak, however the machine's load moves it (Linux; elsewhere
// nothing changes).
class PinnedTo {
  public:
    explicit PinnedTo(int count) {
#ifdef __linux__
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed_)) continue;
            CPU_SET(cpu, &some);
            ++taken;
        }
        pinned_ = sched_setaffinity(0, sizeof some, &some) == 0;
#else
        (void)count;
#endif
    }
    ~PinnedTo() {
#ifdef __linux__
        if (pinned_) (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
#endif
    }
    PinnedTo(const PinnedTo&) = delete;
    PinnedTo& operator=(const PinnedTo&) = delete;

  private:
#ifdef __linux__
    cpu_set_t allowed_{};
    bool pinned_ = false;
#endif
};

ConvertStatus convert_with(const std::string& input, const std::string& output, int level,
                           int threads = 1, bool first_look = true) {
    Conversion conversion;
    conversion.options.level = level;
    conversion.options.threads = threads;
    conversion.options.first_look = first_look;
    return convert_file(conversion, input.c_str(), output.c_str(), nullptr);
}

// A TGA image of the depth with pixels from `value` (the pixel's index).
template <typename Value>
TgaFixture image_of(std::uint16_t width, std::uint16_t height, std::uint8_t depth, Value value) {
    TgaFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = depth;
    std::size_t bytes = static_cast<std::size_t>(depth / 8);
    std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t pixel = value(i);
        for (std::size_t b = 0; b < bytes; ++b) {
            fixture.pixels.push_back(static_cast<std::uint8_t>(pixel >> (8 * b)));
        }
    }
    return fixture;
}

std::uint32_t noise(std::size_t i) {
    return static_cast<std::uint32_t>((i * 2654435761u) >> 7);
}

// A document without its title line (the output's name).
std::string without_title(std::string document) {
    std::size_t at = document.find("%%Title: ");
    if (at != std::string::npos) document.erase(at, document.find('\n', at) + 1 - at);
    return document;
}

}  // namespace

class CompactRender : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have(GS)) GTEST_SKIP() << "Ghostscript (/usr/bin/gs) is not installed here";
    }
};

// Every depth, odd widths, one pixel, the widest row, and runs of 1, 128
// and 129 equal bytes (and the run-length coder's other edges), in DeviceRGB
// (no first look) and in the colour space the first look chooses (grey
// images, few colours, exactly 256 and 257): each level paints what the
// default form paints.
TEST_F(CompactRender, EachLevelPaintsAsTheDefaultForm) {
    TempDir dir;
    struct Case {
        const char* name;
        TgaFixture image;
        // The colour space line the first look gives, when the case is about it.
        const char* space = nullptr;
        // Smaller with the look than without it.
        bool smaller = false;
    };
    auto runs = [](std::size_t length) {
        // Runs of `length` equal pixels, then a change; three bytes alike a pixel.
        return [length](std::size_t i) {
            std::uint32_t v = static_cast<std::uint32_t>(i / length) * 77 + 5;
            return (v & 0xFF) * 0x010101u;
        };
    };
    // Colour c of a few clearly apart, none grey.
    auto few = [](std::uint32_t c) { return (c * 0x3F1D2Bu + 0x102030u) & 0xFFFFFFu; };
    std::vector<Case> cases = {
        {"depth16", image_of(13, 7, 16, noise)},
        {"depth24", image_of(9, 5, 24, noise)},
        {"depth32", image_of(11, 3, 32, noise)},
        {"one", image_of(1, 1, 24, [](std::size_t) { return 0x336699u; }),
         "[/Indexed /DeviceRGB 0 <\r\n336699\r\n>] setcolorspace"},
        {"widest", image_of(65535, 1, 24, noise)},
        {"runs1", image_of(129, 3, 24, [](std::size_t i) { return noise(i) & 0xFFFFFF; })},
        // A pixel's three equal bytes give runs of 3 x length bytes: 128 and
        // 129 bytes come from single bytes beside runs of pixels.
        {"runs43", image_of(257, 2, 24, runs(43))},
        {"runs128", image_of(7, 128, 24, [](std::size_t i) { return i % 7 == 3 ? 0u : 0xFFu; })},
        {"grey-run129",
         image_of(129, 4, 24, [](std::size_t i) { return i / 129 % 2 ? 0xFFFFFFu : 0u; })},
        {"flat", image_of(333, 99, 24, [](std::size_t) { return 0x808080u; })},
        // Grey true colour, noisy: DeviceGray, a third of the bytes.
        {"grey24",
         image_of(203, 37, 24, [](std::size_t i) { return (noise(i) & 0xFF) * 0x010101u; }),
         "/DeviceGray setcolorspace", true},
        // 16-bit grey (equal five-bit channels), the attribute bit at random:
        // it is no part of the colour.
        {"grey16",
         image_of(77, 9, 16,
                  [](std::size_t i) {
                      std::uint32_t v = noise(i) & 31;
                      return v << 10 | v << 5 | v | (noise(i + 99) & 1) << 15;
                  }),
         "/DeviceGray setcolorspace"},
        // Six colours in bands and blocks, an odd width: indices, runs.
        {"six",
         image_of(203, 37, 24,
                  [few](std::size_t i) {
                      std::uint32_t x = static_cast<std::uint32_t>(i % 203),
                                    y = static_cast<std::uint32_t>(i / 203);
                      return few((x / 17 + y / 5) % 6);
                  }),
         "[/Indexed /DeviceRGB 5 <", true},
        // Three colours, each with alpha at random: alpha is no part of it.
        {"alpha32",
         image_of(31, 11, 32,
                  [few](std::size_t i) { return few(noise(i) % 3) | (noise(i + 7) & 0xFF) << 24; }),
         "[/Indexed /DeviceRGB 2 <"},
        // Exactly 256 colours, and 257: the last that has an index, and one more.
        {"colours256",
         image_of(256, 3, 24,
                  [](std::size_t i) {
                      std::uint32_t c = static_cast<std::uint32_t>(i * 97 % 256);
                      return c << 16 | (255 - c) << 8 | (c * 37 & 255);
                  }),
         "[/Indexed /DeviceRGB 255 <"},
        {"colours257",
         image_of(257, 3, 24,
                  [](std::size_t i) {
                      std::uint32_t c = static_cast<std::uint32_t>(i % 257);
                      return (c & 255) << 16 | (c >> 8) << 8 | 0x40u;
                  }),
         "/DeviceRGB setcolorspace"},
    };
    // Bytes that the run coder meets exactly: 128 and 129 equal, 1 alone.
    TgaFixture exact = image_of(86, 1, 24, [](std::size_t) { return 0u; });
    for (std::size_t b = 0; b < exact.pixels.size(); ++b) {
        exact.pixels[b] = b < 128 ? 10 : b < 129 ? 20 : b < 258 ? 30 : static_cast<std::uint8_t>(b);
    }
    cases.push_back({"exact-runs", exact});
    // Smooth: the predictors gain; and larger than the bytes held before
    // the coding is chosen.
    cases.push_back({"gradient", image_of(800, 500, 24, [](std::size_t i) {
                         std::uint32_t x = static_cast<std::uint32_t>(i % 800);
                         std::uint32_t y = static_cast<std::uint32_t>(i / 800);
                         return (x / 4 & 255) | (y / 2 & 255) << 8 | ((x + y) / 6 & 255) << 16;
                     })});
    // Every coding of both levels is met.
    std::vector<std::string> codings = {"/data source def", "/RunLengthDecode filter def",
                                        "/data source /FlateDecode filter def", "/Predictor 15"};
    std::vector<bool> met(codings.size(), false);
    for (const Case& c : cases) {
        std::string input = dir.file(std::string(c.name) + ".tga");
        write_file(input, c.image.build());
        std::string hex = dir.file("hex.eps");
        ASSERT_EQ(convert_with(input, hex, EPS_LEVEL_HEX), CONVERT_OK) << c.name;
        std::string expected = render(dir, hex);
        for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
            std::size_t sizes[2] = {};
            for (bool look : {false, true}) {
                std::string label = std::string(c.name) + " at level " + std::to_string(level) +
                                    (look ? ", first look" : ", no look");
                std::string compact = dir.file("level" + std::to_string(level) + ".eps");
                ASSERT_EQ(convert_with(input, compact, level, 1, look), CONVERT_OK) << label;
                EXPECT_TRUE(render(dir, compact) == expected) << label;
                std::string document = read_file(compact);
                sizes[look] = document.size();
                for (std::size_t i = 0; i < codings.size(); ++i) {
                    if (document.find(codings[i]) != std::string::npos) met[i] = true;
                }
                if (!look || c.space != nullptr) {
                    std::string space = look ? c.space : "/DeviceRGB setcolorspace";
                    EXPECT_NE(document.find("scale\r\n" + space), std::string::npos) << label;
                }
                // Smaller but for the tiniest, whose longer prologue outweighs the data.
                if (c.image.pixels.size() > 2000) {
                    EXPECT_LT(document.size(), read_file(hex).size()) << label;
                }
            }
            if (c.smaller) {
                EXPECT_LT(sizes[1], sizes[0]) << c.name << " at level " << level;
            }
        }
    }

    for (std::size_t i = 0; i < codings.size(); ++i) EXPECT_TRUE(met[i]) << codings[i];
}

// Grey TGA images (type 3), opened with every kind: DeviceGray paints as
// the default form's grey image does.
TEST_F(CompactRender, GreyTgaImagesPaintAsTheDefaultForm) {
    TempDir dir;
    TgaFixture grey;
    grey.image_type = 3;
    grey.pixel_depth = 8;
    grey.width = 301;
    grey.height = 7;
    for (int i = 0; i < 301 * 7; ++i) {
        grey.pixels.push_back(static_cast<std::uint8_t>(i < 600 ? 90 : (i * 37) >> 3));
    }
    std::string input = dir.file("grey.tga");
    write_file(input, grey.build());
    std::string expected;
    for (int level : {EPS_LEVEL_HEX, EPS_LEVEL_2, EPS_LEVEL_3}) {
        Conversion conversion;
        conversion.options.all_kinds = true;
        conversion.options.level = level;
        std::string output = dir.file("grey" + std::to_string(level) + ".eps");
        ASSERT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_OK);
        if (level != EPS_LEVEL_HEX) {
            EXPECT_NE(read_file(output).find("/DeviceGray setcolorspace"), std::string::npos);
        }
        std::string page = render(dir, output);
        if (level == EPS_LEVEL_HEX) {
            expected = page;
        } else {
            EXPECT_TRUE(page == expected) << "grey TGA at level " << level;
        }
    }
}

// Grey images through the writer's grey form: DeviceGray paints as the
// default grey image does.
TEST_F(CompactRender, GreyImagesPaintAsTheDefaultForm) {
    TempDir dir;
    const std::int32_t columns = 131, rows = 5;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(columns));
    std::string expected;
    for (int level : {EPS_LEVEL_HEX, EPS_LEVEL_2, EPS_LEVEL_3}) {
        std::string name = dir.file("grey" + std::to_string(level) + ".eps");
        EpsWriter writer;
        writer.file_name = name.c_str();
        ASSERT_EQ(eps_open(writer), STATUS_OK);
        writer.origin_x = 72;
        writer.origin_y = 72;
        writer.width = 468;
        writer.height = 100;
        writer.image_document = true;
        writer.level = level;
        ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
        ASSERT_EQ(eps_begin_image(writer, columns, rows, 0), STATUS_OK);
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t x = 0; x < columns; ++x) {
                row[static_cast<std::size_t>(x)] =
                    static_cast<std::uint8_t>(x < 64 ? 200 : (x * 31 + r * 7) & 255);
            }
            ASSERT_EQ(eps_write_row(writer, row.data(), columns, 0), STATUS_OK);
        }
        ASSERT_EQ(eps_end_image(writer), STATUS_OK);
        ASSERT_EQ(eps_show_page(writer), STATUS_OK);
        ASSERT_EQ(eps_finish(writer), STATUS_OK);
        std::string page = render(dir, name);
        if (level == EPS_LEVEL_HEX) {
            expected = page;
        } else {
            EXPECT_TRUE(page == expected) << "grey at level " << level;
        }
    }
}

// Blocks coded by workers paint as the default form: a smooth image (Flate
// over the predictors, at level 3) and one of bands (run length, at level
// 2), each several blocks past the first MiB.
TEST_F(CompactRender, WorkersPaintAsTheDefaultForm) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    write_file(input, image_of(900, 700, 24, [](std::size_t i) {
                          std::uint32_t x = static_cast<std::uint32_t>(i % 900);
                          std::uint32_t y = static_cast<std::uint32_t>(i / 900);
                          std::uint32_t band = (x / 61 + y / 7) % 4 * 0x3F3F3Fu;
                          std::uint32_t smooth = (x / 4 & 255) | (y / 3 & 255) << 8 | 0x800000u;
                          return y < 350 ? smooth : band;
                      }).build());
    std::string hex = dir.file("hex.eps");
    ASSERT_EQ(convert_with(input, hex, EPS_LEVEL_HEX), CONVERT_OK);
    std::string expected = render(dir, hex);
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        std::string compact = dir.file("level" + std::to_string(level) + ".eps");
        ASSERT_EQ(convert_with(input, compact, level, 6), CONVERT_OK);
        EXPECT_TRUE(render(dir, compact) == expected) << "level " << level;
    }
}

// Each compact level on one thread and on five (four workers): no run
// passes 4 MiB plus 1 MiB for each of its threads, and a four times taller
// image takes no more (but for whole batches of pages that Linux counts
// late on each processor the process ran on, up to 256 KiB each here).
// Each height's figure is the least of a few runs, held to as many
// processors as they have threads: one run's peak moves by up to 300 KiB
// from run to run on a busy machine, and the least of five by about half
// that. The limit is not checked where a sanitizer's or an emulator's
// memory is in the figure.
TEST(CompactConversion, PeakMemoryStaysWithinItsThreadsShare) {
    if (SANITIZED || EMULATED) {
        GTEST_SKIP() << "a sanitizer's or an emulator's own memory is in the figures";
    }
    TempDir dir;
    for (const char* height : {"4096", "16384"}) {
        ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, "image", "1024", height, "24",
                               std::string("in") + height + ".tga"},
                              dir.path())
                      .exit_status,
                  0);
    }
    constexpr int RUNS = 5;
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        for (int threads : {1, 5}) {
            PinnedTo pinned(threads);
            long peak[2] = {0, 0};
            int i = 0;
            for (const char* height : {"4096", "16384"}) {
                for (int run = 0; run < RUNS; ++run) {
                    RunResult result = run_program(
                        {CONVERT_LEVEL_PATH, std::to_string(level), std::to_string(threads),
                         std::string("in") + height + ".tga", "out.eps"},
                        dir.path());
                    ASSERT_EQ(result.exit_status, 0) << result.errors;
                    if (result.max_rss_kib == 0) GTEST_SKIP() << "the system gave no peak memory";
                    EXPECT_LT(result.max_rss_kib, (4 + threads) * 1024)
                        << "level " << level << ", " << threads << " threads, " << height
                        << " rows";
                    if (run == 0 || result.max_rss_kib < peak[i]) peak[i] = result.max_rss_kib;
                }
                ++i;
            }
            EXPECT_LT(peak[1] - peak[0], 256L * threads)
                << "level " << level << ", " << threads << " threads: " << peak[0] << " KiB, then "
                << peak[1] << " KiB (the least of " << RUNS << " runs each)";
        }
    }
}

// The compact forms on worker threads: the same bytes as on one; the
// default form keeps its workers.
TEST(CompactConversion, ThreadsChangeNoByte) {
    TempDir dir;
    std::string input = dir.file("large.tga");
    write_file(input, image_of(1500, 700, 24, noise).build());
    for (int level : {EPS_LEVEL_HEX, EPS_LEVEL_2, EPS_LEVEL_3}) {
        ASSERT_EQ(convert_with(input, dir.file("one.eps"), level, 1), CONVERT_OK);
        // Asked for, and as many as the conversion chooses.
        for (int threads : {4, THREADS_CONVERSION_CHOOSES}) {
            ASSERT_EQ(convert_with(input, dir.file("many.eps"), level, threads), CONVERT_OK)
                << level << " on " << threads;
            EXPECT_TRUE(without_title(read_file(dir.file("one.eps"))) ==
                        without_title(read_file(dir.file("many.eps"))))
                << level << " on " << threads;
        }
    }
}

// The k-th write call to the file fails (every k of the header and the
// dictionary, then every 25th): the conversion fails with the output
// removed; once no call fails, the file is whole.
TEST(CompactConversion, EveryWriteCallFails) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    // Larger than the bytes held before the coding is chosen.
    write_file(input, image_of(640, 560, 24, noise).build());
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        std::string output = dir.file("out.eps");
        ASSERT_EQ(convert_with(input, output, level), CONVERT_OK);
        std::string reference = read_file(output);
        SinkFaults faults;
        long k = 1;
        for (;; k += k < 12 ? 1 : 25) {
            faults.fail_at_write = k;
            ConvertStatus status = CONVERT_FAILED;
            {
                FileFaults installed(faults, true);
                status = convert_with(input, output, level);
            }
            if (status == CONVERT_OK) break;
            EXPECT_EQ(status, CONVERT_FAILED) << k;
            EXPECT_FALSE(file_exists(output)) << "write " << k << " at level " << level;
            ASSERT_LT(k, 100000);
        }
        EXPECT_GT(k, 5);
        EXPECT_TRUE(read_file(output) == reference) << level;
    }
}

// A vector document in the compact form ends with the trailer too.
TEST(CompactConversion, VectorDocumentTrailer) {
    MemorySink memory;
    EpsWriter writer;
    ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
    writer.level = EPS_LEVEL_2;
    ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
    ASSERT_EQ(eps_newpath(writer), STATUS_OK);
    ASSERT_EQ(eps_moveto(writer, 10, 10), STATUS_OK);
    ASSERT_EQ(eps_lineto(writer, 20, 30), STATUS_OK);
    ASSERT_EQ(eps_end_vector_document(writer), STATUS_OK);
    ASSERT_EQ(eps_finish(writer), STATUS_OK);
    EXPECT_NE(memory.bytes.find("%%BoundingBox: 10 10 20 30 "), std::string::npos) << memory.bytes;
    EXPECT_EQ(memory.bytes.substr(memory.bytes.size() - 28), "showpage\r\n%%Trailer\r\n%%EOF\r\n");
}

// Another level is refused before anything is written; a box the default
// form refuses, the compact forms refuse too.
TEST(CompactConversion, BadLevelRefusedNothingCreated) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    write_file(input, rgb_image(4, 4).build());
    for (int level : {1, 4, -1}) {
        Conversion conversion;
        conversion.options.level = level;
        std::string output = dir.file("out.eps");
        EXPECT_EQ(convert_file(conversion, input.c_str(), output.c_str(), nullptr), CONVERT_FAILED);
        char buffer[128];
        EXPECT_STREQ(convert_failure_text(conversion, buffer, sizeof buffer),
                     "the output level is not 0, 2 or 3");
        EXPECT_FALSE(file_exists(output));
    }
}

// A smooth third, a flat grey third and a noisy third, for the golden files.
TgaFixture golden_image() {
    return image_of(96, 40, 24, [](std::size_t i) {
        std::uint32_t x = static_cast<std::uint32_t>(i % 96);
        std::uint32_t y = static_cast<std::uint32_t>(i / 96);
        if (x < 32) return (x * 5) | (y * 6) << 8 | ((x + y) * 3) << 16;
        return x < 64 ? 0x808080u : noise(i * 7 + 3) & 0xFFFFFF;
    });
}

// Byte for byte, on every platform: the Level 2 file, and the Level 3 file
// where the zlib is the one the golden file was made with (its Flate data
// are that zlib's). Titles aside: they are the output's name.
TEST(CompactConversion, GoldenFiles) {
    TempDir dir;
    write_file(dir.file("golden.tga"), golden_image().build());
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        if (level == EPS_LEVEL_3 && std::string(flate_version()) != "1.2.13") {
            std::cout << "Level 3 golden file skipped: zlib " << flate_version()
                      << ", the file's is 1.2.13\n";
            continue;
        }
        std::string name = "golden-level" + std::to_string(level) + ".eps";
        ASSERT_EQ(convert_with(dir.file("golden.tga"), dir.file(name), level), CONVERT_OK);
        EXPECT_TRUE(without_title(read_file(dir.file(name))) ==
                    read_file(TAVREL_SOURCE_DIR "/tests/golden/" + name))
            << name;
    }
}

// tavrel-batch --level 2 and 3 (and --level=3) write the library's bytes;
// other values are usage errors.
TEST(CompactBatch, LevelOptionWritesTheLibrarysForm) {
    TempDir dir;
    write_file(dir.file("a.tga"), image_of(21, 9, 24, noise).build());
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        ASSERT_EQ(convert_with(dir.file("a.tga"), dir.file("lib.eps"), level), CONVERT_OK);
        // The title is the output's name: the same name for both.
        std::string expected = read_file(dir.file("lib.eps"));
        for (const std::string& option :
             {std::string("--level"), "--level=" + std::to_string(level)}) {
            std::vector<std::string> arguments = {TAVREL_BATCH_PATH, "-q", "-o", dir.file("out")};
            arguments.push_back(option);
            if (option == "--level") arguments.push_back(std::to_string(level));
            arguments.push_back(dir.file("a.tga"));
            RunResult result = run_program(arguments, dir.path());
            ASSERT_EQ(result.exit_status, 0) << result.errors;
            EXPECT_TRUE(without_title(read_file(dir.file("out/a.eps"))) == without_title(expected))
                << option << " " << level;
        }
    }
    for (const char* bad : {"0", "1", "4", "", "two"}) {
        RunResult result =
            run_program({TAVREL_BATCH_PATH, "--level", bad, dir.file("a.tga")}, dir.path());
        EXPECT_EQ(result.exit_status, 2) << bad;
        EXPECT_NE(result.errors.find("--level needs 2"), std::string::npos) << result.errors;
    }
}

namespace {

// The share of a rendered PPM page's pixels that are not white.
double painted_share(const std::string& ppm) {
    // "P6", a comment line from Ghostscript, "W H", "255", then the pixels.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = ppm.find('\n', at);
        if (at != std::string::npos) ++at;
        if (field == 0 && at < ppm.size() && ppm[at] != '#') ++field;
    }
    if (at == std::string::npos || at >= ppm.size()) return 0.0;
    std::size_t painted = 0, pixels = 0;
    for (std::size_t i = at; i + 2 < ppm.size(); i += 3, ++pixels) {
        if (ppm.compare(i, 3, "\xff\xff\xff") != 0) ++painted;
    }
    return pixels == 0 ? 0.0 : static_cast<double>(painted) / static_cast<double>(pixels);
}

// A photo-like half and a flat half: both coders at work.
TgaFixture consumer_image() {
    return image_of(200, 120, 24,
                    [](std::size_t i) { return i % 200 < 100 ? noise(i) & 0xFFFFFF : 0x2060A0u; });
}

// Runs a program of the build machine, or says why it was skipped.
RunResult run_tool(const TempDir& dir, const std::vector<std::string>& arguments) {
    RunResult result = run_program(arguments, dir.path());
    EXPECT_EQ(result.exit_status, 0) << arguments[0] << ": " << result.output << result.errors;
    return result;
}

}  // namespace

class CompactConsumers : public CompactRender {
  protected:
    void SetUp() override {
        CompactRender::SetUp();
        if (IsSkipped()) return;
        write_file(dir.file("image.tga"), consumer_image().build());
        for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
            std::string name = dir.file("level" + std::to_string(level) + ".eps");
            ASSERT_EQ(convert_with(dir.file("image.tga"), name, level), CONVERT_OK);
        }
        ASSERT_EQ(convert_with(dir.file("image.tga"), dir.file("hex.eps"), EPS_LEVEL_HEX),
                  CONVERT_OK);
    }
    TempDir dir;
};

// epstool takes the integer box: a TIFF preview added (the file still paints
// as before), and the box it measures is the one written, to the point.
TEST_F(CompactConsumers, Epstool) {
    if (!have("/usr/bin/epstool")) GTEST_SKIP() << "epstool is not installed here";
    std::string expected = render(dir, dir.file("hex.eps"));
    for (const char* name : {"level2.eps", "level3.eps"}) {
        std::string previewed = dir.file(std::string("preview-") + name);
        run_tool(dir, {"/usr/bin/epstool", "--add-tiff-preview", "--device", "tiffg3",
                       dir.file(name), previewed});
        std::string dump = run_tool(dir, {"/usr/bin/epstool", "--dump", previewed}).output;
        EXPECT_NE(dump.find("preview type TIFF"), std::string::npos) << dump;
        EXPECT_TRUE(render(dir, previewed) == expected) << name;
        std::string boxed = dir.file(std::string("bbox-") + name);
        run_tool(dir, {"/usr/bin/epstool", "--bbox", "--copy", dir.file(name), boxed});
        std::string measured = read_file(boxed);
        std::size_t at = measured.find("%%BoundingBox:");
        ASSERT_NE(at, std::string::npos);
        // The image: 72 72 540 291.375, rounded outwards (Ghostscript's bbox
        // device reaches a point further at the right).
        std::string line = measured.substr(at, measured.find('\n', at) - at);
        EXPECT_TRUE(line.rfind("%%BoundingBox: 72 72 540 292", 0) == 0 ||
                    line.rfind("%%BoundingBox: 72 72 541 292", 0) == 0)
            << line;
    }
}

// epstopdf makes a PDF of each, and pdflatex places it on a page.
TEST_F(CompactConsumers, EpstopdfAndPdflatex) {
    if (!have("/usr/bin/epstopdf") || !have("/usr/bin/pdflatex")) {
        GTEST_SKIP() << "epstopdf or pdflatex (texlive-font-utils, texlive-latex-base) is not "
                        "installed here";
    }
    for (const char* name : {"level2", "level3"}) {
        run_tool(dir, {"/usr/bin/epstopdf", dir.file(std::string(name) + ".eps")});
        ASSERT_TRUE(file_exists(dir.file(std::string(name) + ".pdf"))) << name;
    }
    write_file(dir.file("page.tex"),
               "\\documentclass{article}\\usepackage{graphicx}\\begin{document}"
               "\\includegraphics{level2.pdf}\\par\\includegraphics{level3.pdf}\\end{document}\n");
    run_tool(dir, {"/usr/bin/pdflatex", "-interaction=nonstopmode", "-halt-on-error", "page.tex"});
    EXPECT_GT(painted_share(render(dir, dir.file("page.pdf"), 20)), 0.2);
}

// latex and dvips take the EPS files in as they are; the PostScript page
// paints them.
TEST_F(CompactConsumers, LatexAndDvips) {
    if (!have("/usr/bin/latex") || !have("/usr/bin/dvips")) {
        GTEST_SKIP()
            << "latex or dvips (texlive-latex-base, texlive-binaries) is not installed here";
    }
    write_file(dir.file("page.tex"),
               "\\documentclass{article}\\usepackage{graphicx}\\begin{document}"
               "\\includegraphics{level2.eps}\\par\\includegraphics{level3.eps}\\end{document}\n");
    run_tool(dir, {"/usr/bin/latex", "-interaction=nonstopmode", "-halt-on-error", "page.tex"});
    run_tool(dir, {"/usr/bin/dvips", "-q", "-o", "page.ps", "page.dvi"});
    EXPECT_GT(painted_share(render(dir, dir.file("page.ps"), 20)), 0.2);
}
