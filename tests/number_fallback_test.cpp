// The number formats without std::to_chars for doubles (older C++
// libraries): the same source built on printf's digits must give the bytes
// the to_chars build gives, for every kind of value.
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
    }
    return chosen;
}

TEST(NumberFallback, GivesTheBytesOfToChars) {
    int differences = 0;
    for (double value : values()) {
        for (int precision : {1, 2, 6, 10, 15, 16}) {
            std::string expected = general(tavrel::format_general, value, precision);
            std::string got = general(tavrel_fallback::format_general, value, precision);
            if (expected != got && ++differences <= 10) {
                ADD_FAILURE() << "%." << precision << "g of " << value << ": " << got
                              << " instead of " << expected;
            }
        }
        std::string expected = fixed2(tavrel::format_fixed2, value);
        std::string got = fixed2(tavrel_fallback::format_fixed2, value);
        if (expected != got && ++differences <= 10) {
            ADD_FAILURE() << "%.2f of " << value << ": " << got << " instead of " << expected;
        }
    }
    EXPECT_EQ(differences, 0);
}

}  // namespace
