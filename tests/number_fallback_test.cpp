// The number formats built otherwise must give the bytes of the build as it
// ships, for every kind of value: without std::to_chars for doubles (older
// C++ libraries), on printf's digits; and without the exact digits of short
// values, every value's digits from to_chars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tavrel/text/number_format.h>

// The formats again, in a namespace of their own, built on the fallback.
#undef TAVREL_HAVE_TO_CHARS_DOUBLE
#define TAVREL_HAVE_TO_CHARS_DOUBLE 0
#define tavrel tavrel_fallback
#include "../src/text/number_format.cpp"
#undef tavrel

// And again on to_chars alone.
#undef TAVREL_HAVE_TO_CHARS_DOUBLE
#define TAVREL_HAVE_TO_CHARS_DOUBLE 1
#undef TAVREL_EXACT_DECIMALS
#define TAVREL_EXACT_DECIMALS 0
#define tavrel tavrel_rounded
#include "../src/text/number_format.cpp"
#undef tavrel

namespace {

std::string general(std::size_t (*format)(double, int, char*), double value, int precision) {
    char text[64];
    std::size_t length = format(value, precision, text);
    return std::string(text, length);
}

std::string fixed2(std::size_t (*format)(double, char*), double value) {
    char text[400];
    std::size_t length = format(value, text);
    return std::string(text, length);
}

std::vector<double> values() {
    std::vector<double> chosen = {0.0,
                                  -0.0,
                                  1.0,
                                  0.5,
                                  0.125,
                                  0.005,
                                  0.015,
                                  0.025,
                                  1.005,
                                  2.675,
                                  99.995,
                                  999999.5,
                                  1e-300,
                                  4.9e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  72.0,
                                  468.0,
                                  365.625,
                                  0.78125,
                                  1e21,
                                  123456789012345678.0,
                                  3.4e38,
                                  -3.4e38,
                                  0.1,
                                  0.2,
                                  0.3,
                                  1.0 / 3.0};
    std::mt19937_64 random(20261225);
    for (int i = 0; i < 40000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) chosen.push_back(value);
        // Page-sized values with few digits, where rounding ties gather.
        chosen.push_back(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0);
        chosen.push_back(468.0 / static_cast<double>(random() % 65535 + 1));
        // Values with short exact digits, and ones just too long for them:
        // whole numbers to 2^64 and past, and fractions of a power of two.
        int bits_of_whole = static_cast<int>(random() % 70);
        double whole = std::ldexp(static_cast<double>(random() >> 11), bits_of_whole - 53);
        chosen.push_back(std::floor(whole));
        chosen.push_back(-std::floor(whole) - 0.5);
        int places = static_cast<int>(random() % 40);
        chosen.push_back(
            std::ldexp(static_cast<double>(random() % (1ull << (random() % 54))), -places));
    }
    for (int power = 0; power < 80; ++power) {
        for (double near : {-1.0, 0.0, 1.0}) chosen.push_back(std::ldexp(1.0, power) + near);
        chosen.push_back(std::ldexp(1.0, -power));
        chosen.push_back(std::ldexp(3.0, -power));
        chosen.push_back(std::pow(10.0, power % 24) * (1.0 - std::ldexp(1.0, -53)));
    }
    for (double value : {9007199254740993.0, 1e16, 9999999999999998.0, 12345678901234567.0,
                         18446744073709551616.0, 437.625, 0.0625, 1e-4, 0.00006103515625})
        chosen.push_back(value);
    return chosen;
}

// How many of the values' texts a build gives otherwise than the one that
// ships, the first ten reported.
int differences_from_shipped(std::size_t (*other_general)(double, int, char*),
                             std::size_t (*other_fixed2)(double, char*)) {
    int differences = 0;
    for (double value : values()) {
        for (int precision : {1, 2, 3, 6, 10, 15, 16}) {
            std::string expected = general(tavrel::format_general, value, precision);
            std::string got = general(other_general, value, precision);
            if (expected != got && ++differences <= 10) {
                ADD_FAILURE() << "%." << precision << "g of " << value << ": " << got << " against "
                              << expected;
            }
        }
        std::string expected = fixed2(tavrel::format_fixed2, value);
        std::string got = fixed2(other_fixed2, value);
        if (expected != got && ++differences <= 10) {
            ADD_FAILURE() << "%.2f of " << value << ": " << got << " against " << expected;
        }
    }
    return differences;
}

TEST(NumberFallback, GivesTheBytesOfToChars) {
    EXPECT_EQ(
        differences_from_shipped(tavrel_fallback::format_general, tavrel_fallback::format_fixed2),
        0);
}

TEST(NumberFallback, ExactDigitsOfShortValuesGiveTheBytesOfRoundedDigits) {
    EXPECT_EQ(
        differences_from_shipped(tavrel_rounded::format_general, tavrel_rounded::format_fixed2), 0);
}

// Values at the edges of the exact digits, in the formats' documented forms
// of their exact decimal values: 16 digits (2^53), 14 places (2^-14), and 19
// digits (2^60), which are rounded to 16 first.
TEST(NumberFallback, ShortValuesKeepTheirExactDigits) {
    struct Case {
        double value;
        const char* general16;
        const char* fixed2;
    } cases[] = {
        {437.625, "437.625", "437.63"},
        {365.625, "365.625", "365.63"},
        {72.0, "72", "72.00"},
        {0.0625, "0.0625", "0.06"},
        {-2.5, "-2.5", "-2.50"},
        {9007199254740992.0, "9007199254740992", "9007199254740992.00"},
        {0.00006103515625, "6.103515625e-005", "0.00"},
        {1152921504606846976.0, "1.152921504606847e+018", "1152921504606847000.00"},
        {3.0517578125e-05, "3.0517578125e-005", "0.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(general(tavrel::format_general, c.value, 16), c.general16) << c.value;
        EXPECT_EQ(fixed2(tavrel::format_fixed2, c.value), c.fixed2) << c.value;
    }
}

}  // namespace
