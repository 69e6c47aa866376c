// The compact forms on worker threads: every coding, on any number of
// threads (fewer started than asked, none at all), gives the bytes of one
// thread, and its data decode (ASCII85, run length, zlib, the PNG
// predictors, each undone here from its format) to the pixels of the
// default form's hex rows; cut files, stops, hooks and failed allocations
// end as they do on one thread.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <tavrel/convert/convert.h>
#include <tavrel/eps/eps_filters.h>

#include "test_seams.h"
#include "test_support.h"

namespace tavrel {
namespace {

using Pixel = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>;

TgaFixture image_of(std::uint16_t width, std::uint16_t height, std::uint8_t depth, Pixel pixel) {
    TgaFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = depth;
    fixture.image_type = depth == 8 ? 3 : 2;
    std::size_t bytes = depth / 8;
    fixture.pixels.reserve(std::size_t{width} * height * bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t value = pixel(x, y);
            for (std::size_t b = 0; b < bytes; ++b) {
                fixture.pixels.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
            }
        }
    }
    return fixture;
}

std::uint32_t scramble(std::uint32_t v) {
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    return v;
}

struct Result {
    ConvertStatus status = CONVERT_FAILED;
    std::string reason;
    bool exists = false;
    std::string document;            // without its title line (the output's name)
    std::vector<std::int32_t> rows;  // each row hook's row; -1 for rows_done
    std::int32_t stop_before = -1;   // proceed says no before this many rows
};

Result convert(const std::string& input, const std::string& output, int level, int threads,
               std::int32_t stop_before = -1) {
    Result result;
    result.stop_before = stop_before;
    ConvertHooks hooks;
    hooks.context = &result;
    hooks.row = [](void* context, std::int32_t row) {
        static_cast<Result*>(context)->rows.push_back(row);
    };
    hooks.rows_done = [](void* context) { static_cast<Result*>(context)->rows.push_back(-1); };
    hooks.proceed = [](void* context) {
        const Result& seen = *static_cast<const Result*>(context);
        return seen.stop_before < 0 ||
               static_cast<std::int32_t>(seen.rows.size()) < seen.stop_before;
    };
    Conversion conversion;
    conversion.options.level = level;
    conversion.options.threads = threads;
    conversion.options.all_kinds = true;
    result.status = convert_file(conversion, input.c_str(), output.c_str(), &hooks);
    char buffer[256];
    result.reason = convert_failure_text(conversion, buffer, sizeof buffer);
    result.exists = file_exists(output);
    if (result.exists) {
        result.document = read_file(output);
        std::size_t at = result.document.find("%%Title: ");
        if (at != std::string::npos) {
            result.document.erase(at, result.document.find('\n', at) + 1 - at);
        }
    }
    std::remove(output.c_str());
    return result;
}

// ---- The formats undone --------------------------------------------------

int hex_digit(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// The default form's rows: the hex lines after the image operator.
Bytes hex_pixels(const std::string& document) {
    std::size_t at = document.find("image \r\n");
    Bytes out;
    if (at == std::string::npos) return out;
    std::size_t end = document.find("grestore", at);
    for (std::size_t i = at + 8; i + 1 < end; ++i) {
        if (document[i] == '\r' || document[i] == '\n') continue;
        out.push_back(
            static_cast<std::uint8_t>(hex_digit(document[i]) * 16 + hex_digit(document[i + 1])));
        ++i;
    }
    return out;
}

// ASCII85: five digits '!'..'u' a group of four bytes, high first; 'z' four
// zeros; a last group of n digits padded with 'u' gives n - 1 bytes.
Bytes ascii85_decode(const std::string& text) {
    Bytes out;
    std::uint32_t digits[5] = {};
    int count = 0;
    auto group = [&](int bytes) {
        std::uint64_t value = 0;
        for (std::uint32_t digit : digits) value = value * 85 + digit;
        for (int b = 0; b < bytes; ++b) {
            out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * b)));
        }
    };
    for (char c : text) {
        if (c == ' ' || c == '\r' || c == '\n') continue;
        if (c == 'z' && count == 0) {
            out.insert(out.end(), 4, 0);
            continue;
        }
        digits[count++] = static_cast<std::uint32_t>(c - '!');
        if (count == 5) {
            group(4);
            count = 0;
        }
    }
    if (count > 0) {
        for (int i = count; i < 5; ++i) digits[i] = 84;
        group(count - 1);
    }
    return out;
}

// RunLengthDecode: n < 128 then n + 1 bytes; n > 128 then a byte 257 - n
// times; 128 the end, which must end the data.
bool run_length_decode(const Bytes& in, Bytes* out) {
    std::size_t i = 0;
    while (i < in.size()) {
        int n = in[i++];
        if (n == 128) return i == in.size();
        if (n < 128) {
            if (i + static_cast<std::size_t>(n) + 1 > in.size()) return false;
            out->insert(out->end(), in.begin() + static_cast<long>(i),
                        in.begin() + static_cast<long>(i) + n + 1);
            i += static_cast<std::size_t>(n) + 1;
        } else {
            if (i >= in.size()) return false;
            out->insert(out->end(), static_cast<std::size_t>(257 - n), in[i++]);
        }
    }
    return false;  // no end mark
}

// PNG filters undone: each row a filter byte and row_bytes bytes.
Bytes unpredict(const Bytes& in, std::size_t row_bytes, std::size_t step) {
    Bytes out;
    std::vector<std::uint8_t> above(row_bytes, 0), row(row_bytes);
    for (std::size_t at = 0; at + row_bytes + 1 <= in.size(); at += row_bytes + 1) {
        int filter = in[at];
        for (std::size_t i = 0; i < row_bytes; ++i) {
            int left = i >= step ? row[i - step] : 0;
            int up = above[i];
            int corner = i >= step ? above[i - step] : 0;
            int predicted = 0;
            if (filter == 1) predicted = left;
            if (filter == 2) predicted = up;
            if (filter == 3) predicted = (left + up) / 2;
            if (filter == 4) {
                int p = left + up - corner;
                int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
                predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
            }
            row[i] = static_cast<std::uint8_t>(in[at + 1 + i] + predicted);
        }
        out.insert(out.end(), row.begin(), row.end());
        above = row;
    }
    return out;
}

// The colour image's pixels as a compact document's colour space holds
// them: the bytes themselves (DeviceRGB), their red bytes where every pixel
// is grey (DeviceGray), or indices into the Indexed space's lookup string.
Bytes as_colour_space(const std::string& document, const Bytes& rgb, int* components) {
    *components = 1;
    if (document.find("/DeviceGray setcolorspace") != std::string::npos) {
        Bytes grey;
        for (std::size_t i = 0; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
        return grey;
    }
    std::size_t at = document.find("[/Indexed /DeviceRGB ");
    if (at == std::string::npos) {
        *components = 3;
        return rgb;
    }
    std::size_t start = document.find('<', at) + 1;
    std::size_t end = document.find('>', start);
    Bytes lookup;
    for (std::size_t i = start; i + 1 < end; ++i) {
        if (document[i] == '\r' || document[i] == '\n') continue;
        lookup.push_back(
            static_cast<std::uint8_t>(hex_digit(document[i]) * 16 + hex_digit(document[i + 1])));
        ++i;
    }
    Bytes indices;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        std::size_t index = 0;
        while (index * 3 < lookup.size() &&
               !std::equal(rgb.begin() + static_cast<long>(i),
                           rgb.begin() + static_cast<long>(i) + 3,
                           lookup.begin() + static_cast<long>(index * 3))) {
            ++index;
        }
        indices.push_back(static_cast<std::uint8_t>(index));
    }
    return indices;
}

// The compact document's image bytes, its data decoded by the coding its
// dictionary names; false where a format is broken.
bool compact_pixels(const std::string& document, std::size_t row_bytes, int components,
                    std::size_t rows, Bytes* out) {
    std::size_t start = document.find("image\r\n");
    std::size_t end = document.find("~>", start);
    if (start == std::string::npos || end == std::string::npos) return false;
    Bytes data = ascii85_decode(document.substr(start + 7, end - start - 7));
    if (document.find("/RunLengthDecode") != std::string::npos) {
        return run_length_decode(data, out);
    }
    if (document.find("/FlateDecode") == std::string::npos) {
        *out = data;
        return true;
    }
    bool predicted = document.find("/Predictor 15") != std::string::npos;
    Bytes inflated(rows * (row_bytes + (predicted ? 1 : 0)));
    uLongf size = static_cast<uLongf>(inflated.size());
    // zlib checks the header, the blocks and the Adler-32 value.
    if (uncompress(inflated.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK ||
        size != inflated.size()) {
        return false;
    }
    *out =
        predicted ? unpredict(inflated, row_bytes, static_cast<std::size_t>(components)) : inflated;
    return true;
}

struct Case {
    const char* name;
    TgaFixture image;
    int level;
    const char* coding;  // the coding line the image is meant to get
    const char* space;   // and the colour space
};

// Larger than the first MiB, on which the coding is chosen, by several
// blocks of 128 KiB, so that workers take blocks.
std::vector<Case> cases() {
    auto gradient = [](std::uint32_t x, std::uint32_t y) {
        return (x / 3 & 255) | (y / 2 & 255) << 8 | ((x + y) / 5 & 255) << 16;
    };
    // A pattern of noise that repeats every 997 bytes: Flate finds it as it
    // is, the predictors break it up.
    auto repeats = [](std::uint32_t x, std::uint32_t y) {
        return scramble((y * 1001 + x) % 997) & 0xFFFFFF;
    };
    auto bands = [](std::uint32_t x, std::uint32_t y) {
        return ((x / 37 + y / 5) % 3) * 0x404040u;
    };
    auto noise = [](std::uint32_t x, std::uint32_t y) { return scramble(y * 65536 + x); };
    auto colour_bands = [](std::uint32_t x, std::uint32_t y) {
        return 0x102030u + ((x / 37 + y / 5) % 3) * 0x302010u;
    };
    const char* rgb = "/DeviceRGB setcolorspace";
    const char* grey = "/DeviceGray setcolorspace";
    const char* indexed = "[/Indexed /DeviceRGB 2 <";
    return {
        {"noise", image_of(701, 700, 24, noise), EPS_LEVEL_2, "/data source def", rgb},
        {"bands", image_of(1003, 1800, 24, bands), EPS_LEVEL_2, "/RunLengthDecode", grey},
        {"colour-bands", image_of(1003, 1800, 24, colour_bands), EPS_LEVEL_2, "/RunLengthDecode",
         indexed},
        {"colour-bands3", image_of(1003, 1800, 24, colour_bands), EPS_LEVEL_3, "/FlateDecode",
         indexed},
        {"bands16", image_of(999, 2000, 16, bands), EPS_LEVEL_2, "/RunLengthDecode", indexed},
        {"repeats", image_of(640, 900, 24, repeats), EPS_LEVEL_3,
         "/data source /FlateDecode filter def", rgb},
        {"gradient", image_of(801, 800, 24, gradient), EPS_LEVEL_3, "/Predictor 15", rgb},
        {"gradient32", image_of(517, 1000, 32, gradient), EPS_LEVEL_3, "/Predictor 15", rgb},
        {"grey",
         image_of(1500, 1000, 8,
                  [](std::uint32_t x, std::uint32_t y) { return (x + y * 3) / 7 & 255; }),
         EPS_LEVEL_3, "/Predictor 15", grey},
        // Rows wider than a block: a block a row.
        {"wide", image_of(50001, 12, 24, gradient), EPS_LEVEL_3, "/Predictor 15", rgb},
        {"wide-runs", image_of(50001, 40, 24, bands), EPS_LEVEL_2, "/RunLengthDecode", grey},
    };
}

TEST(CompactThreads, EveryCodingOnAnyThreadsGivesTheOneThreadBytes) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    for (const Case& c : cases()) {
        write_file(input, c.image.build());
        Result hex = convert(input, output, EPS_LEVEL_HEX, THREADS_CALLER_ONLY);
        ASSERT_EQ(hex.status, CONVERT_OK) << c.name;
        Bytes expected = hex_pixels(hex.document);
        int components = c.image.image_type == 3 ? 1 : 3;
        ASSERT_EQ(expected.size(), std::size_t{c.image.width} * c.image.height *
                                       static_cast<std::size_t>(components))
            << c.name;

        (void)threads_started();
        Result one = convert(input, output, c.level, THREADS_CALLER_ONLY);
        ASSERT_EQ(one.status, CONVERT_OK) << c.name;
        EXPECT_EQ(threads_started(), 0) << c.name;
        EXPECT_NE(one.document.find(c.coding), std::string::npos) << c.name;
        EXPECT_NE(one.document.find(c.space), std::string::npos) << c.name;
        if (components == 3) expected = as_colour_space(one.document, expected, &components);
        std::size_t row_bytes = std::size_t{c.image.width} * static_cast<std::size_t>(components);
        Bytes pixels;
        EXPECT_TRUE(compact_pixels(one.document, row_bytes, components, c.image.height, &pixels))
            << c.name;
        EXPECT_TRUE(pixels == expected) << c.name;
        EXPECT_LT(one.document.size(), hex.document.size()) << c.name;

        // Threads asked, and how many the system lets start.
        struct Run {
            int threads;
            int allowed;  // -1: all
        };
        for (Run run : {Run{2, -1}, Run{3, -1}, Run{5, -1}, Run{16, -1},
                        Run{THREADS_CONVERSION_CHOOSES, -1}, Run{6, 2}, Run{4, 0}}) {
            std::string what = std::string(c.name) + ", " + std::to_string(run.threads) +
                               " threads, " + std::to_string(run.allowed) + " allowed";
            threads_refuse_after(run.allowed);
            Result many = convert(input, output, c.level, run.threads);
            threads_refuse_after(-1);
            int started = threads_started();
            ASSERT_EQ(many.status, CONVERT_OK) << what;
            EXPECT_TRUE(many.document == one.document) << what;
            EXPECT_TRUE(many.rows == one.rows) << what;
            // Each image has blocks enough for two workers at least; at level
            // 3 a thread beside the caller's measures the first bytes, before
            // the workers start.
            if (run.threads > 1) {
                EXPECT_LE(started, run.threads - 1 + (c.level == EPS_LEVEL_3 ? 1 : 0)) << what;
                EXPECT_GE(started, run.allowed >= 0 ? run.allowed : std::min(2, run.threads - 1))
                    << what;
            }
        }
    }
}

// Cut inside the first MiB (before any worker), inside a later block and
// inside the last row; stops before rows there: status, reason, what is
// left (nothing) and the row hooks are those of one thread.
TEST(CompactThreads, CutFilesAndStopsEndAsOnOneThread) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        TgaFixture image = image_of(800, 700, 24, [](std::uint32_t x, std::uint32_t y) {
            return (x / 3 & 255) | (y & 255) << 8 | (x * y >> 9 & 255) << 16;
        });
        Bytes whole = image.build();
        std::size_t data = whole.size() - image.pixels.size();
        std::size_t row = 800 * 3;
        struct Run {
            std::size_t size;
            std::int32_t stop_before;
        };
        const Run runs[] = {{data + 100 * row + 7, -1}, {data + 600 * row + 1, -1},
                            {whole.size() - 1, -1},     {whole.size(), 0},
                            {whole.size(), 300},        {whole.size(), 650},
                            {whole.size(), 699}};
        for (const Run& run : runs) {
            write_file(input, Bytes(whole.begin(), whole.begin() + static_cast<long>(run.size)));
            Result one = convert(input, output, level, THREADS_CALLER_ONLY, run.stop_before);
            EXPECT_NE(one.status, CONVERT_OK);
            EXPECT_FALSE(one.exists);
            for (int threads : {2, 4}) {
                std::string what = "level " + std::to_string(level) + ", " +
                                   std::to_string(run.size) + " bytes, stop " +
                                   std::to_string(run.stop_before) + ", " +
                                   std::to_string(threads) + " threads";
                Result many = convert(input, output, level, threads, run.stop_before);
                EXPECT_EQ(many.status, one.status) << what;
                EXPECT_EQ(many.reason, one.reason) << what;
                EXPECT_FALSE(many.exists) << what;
                EXPECT_TRUE(many.rows == one.rows) << what;
            }
        }
    }
}

// The n-th allocation refused, for every n up to the last one made: the
// conversion still gives the one-thread bytes (fewer workers, or none), or
// fails with nothing left; no block is kept.
TEST(CompactThreads, RefusedAllocationsFallBackOrFailCleanly) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    write_file(input, image_of(700, 800, 24, [](std::uint32_t x, std::uint32_t y) {
                          return (x / 2 & 255) | (y / 3 & 255) << 8;
                      }).build());
    for (int level : {EPS_LEVEL_2, EPS_LEVEL_3}) {
        Result one = convert(input, output, level, THREADS_CALLER_ONLY);
        ASSERT_EQ(one.status, CONVERT_OK);
        (void)memory_fail_allocation(0);
        ASSERT_EQ(convert(input, output, level, 4).status, CONVERT_OK);
        long made = memory_fail_allocation(0);
        ASSERT_GT(made, 0);
        for (long n = 1; n <= made; ++n) {
            long held = memory_blocks_held();
            (void)memory_fail_allocation(n);
            Result many = convert(input, output, level, 4);
            (void)memory_fail_allocation(0);
            std::string what = "level " + std::to_string(level) + ", allocation " +
                               std::to_string(n) + " of " + std::to_string(made);
            if (many.status == CONVERT_OK) {
                EXPECT_TRUE(many.document == one.document) << what;
            } else {
                EXPECT_FALSE(many.exists) << what;
            }
            EXPECT_EQ(memory_blocks_held(), held) << what;
        }
    }
}

// The Flate and run-length stages: blocks coded in order by the stage, made
// elsewhere and put in their places, or the first ones coded and the rest
// put, give one stream, which zlib (or the run-length format) takes back to
// the input.
TEST(CompactBlocks, MadeHereOrElsewhereOneStream) {
    Bytes input(5 * 40000 + 123);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::uint8_t>(
            i % 1500 < 700 ? (i / 3) & 0x3F : scramble(static_cast<std::uint32_t>(i)));
    }
    const std::size_t block = 40000;
    auto collect = [](Bytes& into) {
        ByteOutput out;
        out.context = &into;
        out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
            Bytes& bytes = *static_cast<Bytes*>(context);
            bytes.insert(bytes.end(), data, data + size);
            return STATUS_OK;
        };
        return out;
    };
    // Block b as a worker makes it: after the window before it.
    auto flate_block = [&](FlateBlockCoder& coder, std::size_t b, Bytes* coded,
                           std::uint32_t* check) {
        std::size_t start = b * block;
        std::size_t size = std::min(block, input.size() - start);
        std::size_t window = std::min<std::size_t>(start, FLATE_WINDOW);
        *check = flate_check(input.data() + start, size);
        return coder.code(input.data() + start - window, window, input.data() + start, size,
                          start + size == input.size(), collect(*coded));
    };
    std::size_t blocks = (input.size() + block - 1) / block;
    Bytes here;
    {
        FlateBlocks stage(collect(here));
        ASSERT_EQ(stage.open(block), STATUS_OK);
        // In pieces that do not end with the blocks.
        for (std::size_t at = 0; at < input.size(); at += 777) {
            ASSERT_EQ(stage.write(input.data() + at, std::min<std::size_t>(777, input.size() - at)),
                      STATUS_OK);
        }
        ASSERT_EQ(stage.finish(), STATUS_OK);
    }
    for (std::size_t serial : {std::size_t{0}, std::size_t{2}}) {
        Bytes elsewhere;
        FlateBlocks stage(collect(elsewhere));
        ASSERT_EQ(stage.open(block), STATUS_OK);
        ASSERT_EQ(stage.write(input.data(), serial * block), STATUS_OK);
        FlateBlockCoder coder;
        ASSERT_EQ(coder.open(), STATUS_OK);
        for (std::size_t b = serial; b < blocks; ++b) {
            Bytes coded;
            std::uint32_t check = 0;
            ASSERT_EQ(flate_block(coder, b, &coded, &check), STATUS_OK);
            std::size_t size = std::min(block, input.size() - b * block);
            ASSERT_EQ(stage.put_block(coded.data(), coded.size(), size, check, b + 1 == blocks),
                      STATUS_OK);
        }
        // Nothing may be written once blocks were put.
        EXPECT_EQ(stage.write(input.data(), 1), STATUS_IO_FAILED);
        ASSERT_EQ(stage.finish(), STATUS_OK);
        EXPECT_TRUE(elsewhere == here) << serial << " blocks coded by the stage";
    }
    Bytes back(input.size());
    uLongf size = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(back.data(), &size, here.data(), static_cast<uLong>(here.size())), Z_OK);
    EXPECT_EQ(size, input.size());
    EXPECT_TRUE(back == input);

    Bytes runs_here, runs_elsewhere;
    {
        RunLengthBlocks stage(collect(runs_here));
        stage.open(block);
        ASSERT_EQ(stage.write(input.data(), input.size()), STATUS_OK);
        ASSERT_EQ(stage.finish(), STATUS_OK);
        RunLengthBlocks other(collect(runs_elsewhere));
        other.open(block);
        ASSERT_EQ(other.write(input.data(), block), STATUS_OK);
        for (std::size_t b = 1; b < blocks; ++b) {
            Bytes coded;
            std::size_t start = b * block;
            ASSERT_EQ(run_length_block(input.data() + start, std::min(block, input.size() - start),
                                       collect(coded)),
                      STATUS_OK);
            ASSERT_EQ(other.put_block(coded.data(), coded.size()), STATUS_OK);
        }
        ASSERT_EQ(other.finish(), STATUS_OK);
    }
    EXPECT_TRUE(runs_elsewhere == runs_here);
    Bytes decoded;
    ASSERT_TRUE(run_length_decode(runs_here, &decoded));
    EXPECT_TRUE(decoded == input);
}

}  // namespace
}  // namespace tavrel
