// Every vector path and its portable twin on this machine: the feature cap
// (processor.h) lowered level by level, each path's bytes checked against
// plain hex made here, and whole conversions against the portable ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/convert/convert.h>
#include <tavrel/convert/fused_hex.h>
#include <tavrel/eps/eps_writer.h>

#include "test_support.h"

namespace tavrel {
namespace {

const ProcessorFeatures LEVELS[] = {ProcessorFeatures::PORTABLE, ProcessorFeatures::SSE2,
                                    ProcessorFeatures::SSSE3, ProcessorFeatures::AVX2,
                                    ProcessorFeatures::AVX512_VBMI};

const char* level_name(ProcessorFeatures level) {
    switch (level) {
        case ProcessorFeatures::PORTABLE:
            return "portable";
        case ProcessorFeatures::SSE2:
            return "SSE2";
        case ProcessorFeatures::SSSE3:
            return "SSSE3";
        case ProcessorFeatures::AVX2:
            return "AVX2";
        case ProcessorFeatures::AVX512_VBMI:
            return "AVX-512 VBMI";
    }
    return "?";
}

// The cap for one scope, the earlier one back afterwards.
class CappedFeatures {
  public:
    explicit CappedFeatures(ProcessorFeatures most) : earlier_(processor_feature_cap()) {
        processor_cap_features(most);
    }
    ~CappedFeatures() { processor_cap_features(earlier_); }
    CappedFeatures(const CappedFeatures&) = delete;
    CappedFeatures& operator=(const CappedFeatures&) = delete;

  private:
    ProcessorFeatures earlier_;
};

std::vector<std::uint8_t> busy_bytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
    }
    return bytes;
}

// Pixel counts around the 16 pixels of a line, and long rows.
const std::int32_t PIXEL_COUNTS[] = {0,  1,  2,  5,  15, 16, 17,  31,   32,  33,
                                     47, 48, 49, 63, 64, 65, 100, 1000, 4097};

// The cap leaves the processor's own answers below it and none above it.
TEST(SimdPaths, TheCapHidesTheFeaturesAboveIt) {
    bool ssse3 = processor_has_ssse3();
    bool avx2 = processor_has_avx2();
    bool avx512 = processor_has_avx512_vbmi();
    {
        CappedFeatures capped(ProcessorFeatures::SSSE3);
        EXPECT_EQ(processor_has_ssse3(), ssse3);
        EXPECT_FALSE(processor_has_avx2());
        EXPECT_FALSE(processor_has_avx512_vbmi());
    }
    {
        CappedFeatures capped(ProcessorFeatures::PORTABLE);
        EXPECT_FALSE(processor_allows_sse2());
        EXPECT_FALSE(processor_has_ssse3());
    }
    EXPECT_EQ(processor_has_avx2(), avx2);
    EXPECT_EQ(processor_has_avx512_vbmi(), avx512);
    if (!avx512) std::printf("no AVX-512 VBMI here: that path is not run\n");
    if (!avx2) std::printf("no AVX2 here: that path is not run\n");
}

// Stored blue, green, red (and a fourth byte) straight to hex: each path
// gives the plain hex of the pixels in red, green, blue order, writes
// exactly the row's text and reads exactly its pixels (the sanitizers watch
// the input's end).
TEST(SimdPaths, FusedRowsAreThePlainHexOfTheReorderedPixels) {
    for (ProcessorFeatures level : LEVELS) {
        CappedFeatures capped(level);
        for (int bytes : {3, 4}) {
            for (std::int32_t pixels : PIXEL_COUNTS) {
                std::size_t size =
                    static_cast<std::size_t>(pixels) * static_cast<std::size_t>(bytes);
                std::vector<std::uint8_t> stored = busy_bytes(size, static_cast<unsigned>(pixels));
                std::vector<std::uint8_t> rgb;
                for (std::int32_t p = 0; p < pixels; ++p) {
                    const std::uint8_t* pixel = stored.data() + static_cast<std::size_t>(p) *
                                                                    static_cast<std::size_t>(bytes);
                    rgb.insert(rgb.end(), {pixel[2], pixel[1], pixel[0]});
                }
                std::string expected = plain_hex(rgb);
                std::string text(expected.size() + 64, '#');
                char* end = detail::fused_hex_row(stored.data(), bytes, pixels, text.data());
                std::string what = std::string(level_name(level)) + ", " + std::to_string(bytes) +
                                   " bytes, " + std::to_string(pixels);
                ASSERT_EQ(end - text.data(), static_cast<long>(expected.size())) << what;
                EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0) << what;
                EXPECT_EQ(text.substr(expected.size()), std::string(64, '#')) << what;
            }
        }
    }
}

// Stored 2-byte pixels (red in bits 10-14, green 5-9, blue 0-4, the top bit
// ignored) straight to hex: each five-bit value v widened to v * 255 / 31,
// rounded down, on each path; the busy bytes set the top bit in about half
// the pixels and give every value of each channel.
TEST(SimdPaths, FusedFiveBitRowsAreThePlainHexOfTheWidenedPixels) {
    for (ProcessorFeatures level : LEVELS) {
        CappedFeatures capped(level);
        for (std::int32_t pixels : PIXEL_COUNTS) {
            std::vector<std::uint8_t> stored =
                busy_bytes(static_cast<std::size_t>(pixels) * 2, static_cast<unsigned>(pixels));
            std::vector<std::uint8_t> rgb;
            for (std::int32_t p = 0; p < pixels; ++p) {
                unsigned value = stored[2 * static_cast<std::size_t>(p)] |
                                 static_cast<unsigned>(stored[2 * static_cast<std::size_t>(p) + 1])
                                     << 8;
                for (int shift : {10, 5, 0}) {
                    rgb.push_back(static_cast<std::uint8_t>(((value >> shift) & 31) * 255 / 31));
                }
            }
            std::string expected = plain_hex(rgb);
            std::string text(expected.size() + 64, '#');
            char* end = detail::fused_hex_row(stored.data(), 2, pixels, text.data());
            std::string what = std::string(level_name(level)) + ", " + std::to_string(pixels);
            ASSERT_EQ(end - text.data(), static_cast<long>(expected.size())) << what;
            EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0) << what;
            EXPECT_EQ(text.substr(expected.size()), std::string(64, '#')) << what;
        }
    }
}

// The writer's own hex encoding of unpacked rows, on each path.
TEST(SimdPaths, HexRowsAreThePlainHexOfTheBytes) {
    for (ProcessorFeatures level : LEVELS) {
        CappedFeatures capped(level);
        for (std::int32_t count : PIXEL_COUNTS) {
            std::vector<std::uint8_t> bytes = busy_bytes(static_cast<std::size_t>(count) * 3, 7);
            std::string expected = plain_hex(bytes);
            std::string text(expected.size() + 64, '#');
            char* end =
                eps_encode_hex(bytes.data(), static_cast<std::int64_t>(bytes.size()), text.data());
            std::string what = std::string(level_name(level)) + ", " + std::to_string(count);
            ASSERT_EQ(end - text.data(), static_cast<long>(expected.size())) << what;
            EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0) << what;
            EXPECT_EQ(text.substr(expected.size()), std::string(64, '#')) << what;
        }
    }
}

// Whole conversions on each path, rows in order and on workers, give the
// bytes of the portable loops: 24-, 32- and 16-bit images, mirrored ones
// (which are not fused), and a range of columns.
TEST(SimdPaths, ConversionsOnEveryPathGiveThePortableBytes) {
    TempDir dir;
    struct Case {
        const char* what;
        std::uint8_t depth;
        std::uint8_t descriptor;
        bool honour_origin;
        bool range;
    };
    const Case cases[] = {{"24-bit", 24, 0, false, false},
                          {"32-bit", 32, 0, false, false},
                          {"16-bit", 16, 0, false, false},
                          {"15-bit", 15, 0, false, false},
                          {"16-bit, a range", 16, 0, false, true},
                          {"16-bit, mirrored", 16, 0x10, true, false},
                          {"24-bit, mirrored", 24, 0x10, true, false},
                          {"32-bit, top first", 32, 0x20, true, false},
                          {"24-bit, a range", 24, 0, false, true}};
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    auto convert = [&](const Case& c, int threads) {
        Conversion conversion;
        conversion.options.threads = threads;
        conversion.options.honour_origin = c.honour_origin;
        ConvertStatus status = convert_open(conversion, input.c_str());
        if (status == CONVERT_OK) {
            status = c.range ? convert_image(conversion, output.c_str(), 3, 2, 1004, 250, nullptr)
                             : convert_to(conversion, output.c_str(), nullptr);
        }
        convert_close(conversion);
        std::string document = status == CONVERT_OK ? read_file(output) : std::string();
        std::remove(output.c_str());
        return document;
    };
    for (const Case& c : cases) {
        TgaFixture image = rgb_image(1013, 300);
        image.pixel_depth = c.depth;
        image.descriptor = c.descriptor;
        image.pixels = busy_bytes(std::size_t{1013} * 300 * ((c.depth + 7) / 8), c.depth);
        write_file(input, image.build());
        std::string portable;
        {
            CappedFeatures capped(ProcessorFeatures::PORTABLE);
            portable = convert(c, THREADS_CALLER_ONLY);
        }
        ASSERT_FALSE(portable.empty()) << c.what;
        for (ProcessorFeatures level : LEVELS) {
            CappedFeatures capped(level);
            // Row by row, a chunk at a time on the caller's thread, workers.
            for (int threads : {THREADS_CALLER_ONLY, THREADS_CONVERSION_CHOOSES, 3}) {
                EXPECT_TRUE(convert(c, threads) == portable)
                    << c.what << ", " << level_name(level) << ", " << threads << " threads";
            }
        }
    }
}

// A 16-bit image gives, on each path, the document of the 24-bit image that
// holds its pixels widened (v * 255 / 31, made here): the fused five-bit
// rows against the 24-bit rows, whole, mirrored and in a range of columns.
TEST(SimdPaths, SixteenBitImagesGiveTheDocumentsOfTheirWidenedPixels) {
    TempDir dir;
    const std::uint16_t width = 1013;
    const std::uint16_t height = 80;
    Bytes stored = busy_bytes(std::size_t{width} * height * 2, 5);
    Bytes widened;
    for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
        unsigned value = stored[2 * p] | static_cast<unsigned>(stored[2 * p + 1]) << 8;
        for (int shift : {0, 5, 10}) {  // stored blue, green, red
            widened.push_back(static_cast<std::uint8_t>(((value >> shift) & 31) * 255 / 31));
        }
    }
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    auto convert = [&](const Bytes& pixels, std::uint8_t depth, std::uint8_t descriptor, bool range,
                       int threads) {
        TgaFixture image = rgb_image(width, height);
        image.pixel_depth = depth;
        image.descriptor = descriptor;
        image.pixels = pixels;
        write_file(input, image.build());
        Conversion conversion;
        conversion.options.threads = threads;
        conversion.options.honour_origin = descriptor != 0;
        ConvertStatus status = convert_open(conversion, input.c_str());
        if (status == CONVERT_OK) {
            status = range ? convert_image(conversion, output.c_str(), 17, 3, 990, 30, nullptr)
                           : convert_to(conversion, output.c_str(), nullptr);
        }
        convert_close(conversion);
        std::string document = status == CONVERT_OK ? read_file(output) : std::string();
        std::remove(output.c_str());
        return document;
    };
    struct Case {
        const char* what;
        std::uint8_t descriptor;
        bool range;
    };
    const Case cases[] = {{"whole", 0, false}, {"mirrored", 0x10, false}, {"a range", 0, true}};
    for (const Case& c : cases) {
        std::string expected;
        {
            CappedFeatures capped(ProcessorFeatures::PORTABLE);
            expected = convert(widened, 24, c.descriptor, c.range, THREADS_CALLER_ONLY);
        }
        ASSERT_FALSE(expected.empty()) << c.what;
        for (ProcessorFeatures level : LEVELS) {
            CappedFeatures capped(level);
            for (int threads : {THREADS_CALLER_ONLY, THREADS_CONVERSION_CHOOSES, 3}) {
                EXPECT_TRUE(convert(stored, 16, c.descriptor, c.range, threads) == expected)
                    << c.what << ", " << level_name(level) << ", " << threads << " threads";
            }
        }
    }
}

}  // namespace
}  // namespace tavrel
