#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <tavrel/text/number_format.h>

namespace tavrel {

namespace {

constexpr int DECIMAL_DIGITS = 16;

// A finite non-negative value as d1.d2d3... x 10^exponent; count 0 is zero.
struct Decimal {
    char digits[DECIMAL_DIGITS + 1];
    int count;
    int exponent;
};

// Whether a document's numbers may skip the rounded digits below; a build
// with 0 is the tests' reference for the digits of short values.
#ifndef TAVREL_EXACT_DECIMALS
#define TAVREL_EXACT_DECIMALS 1
#endif
#if TAVREL_EXACT_DECIMALS
static_assert(std::numeric_limits<double>::is_iec559, "binary64 doubles");

constexpr int MOST_PLACES = 27;  // 5^27 < 2^64

struct PowersOfFive {
    std::uint64_t of[MOST_PLACES + 1];
    constexpr PowersOfFive() : of() {
        of[0] = 1;
        for (int i = 1; i <= MOST_PLACES; ++i) of[i] = of[i - 1] * 5;
    }
};
constexpr PowersOfFive POWERS_OF_FIVE;

// The exact digits of magnitude (finite, not zero) when they are at most 16
// significant ones, which are then also its correctly rounded 16-digit form;
// false otherwise. A document's numbers are mostly such: whole points,
// sizes in halves and eighths (365.625). A double is m x 2^e with m odd, so
// for e < 0 it is m x 5^-e / 10^-e: integer arithmetic, no rounding. The
// rounded digits below ran a quarter of a 64 x 64 image's instructions.
bool exact_decimal(double magnitude, Decimal* decimal) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    int biased = static_cast<int>(bits >> 52);        // the sign bit is clear
    if (biased == 0 || biased == 2047) return false;  // subnormal (too many places), not finite
    std::uint64_t mantissa = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    int zeros = std::countr_zero(mantissa);
    mantissa >>= zeros;
    int shift = biased - 1075 + zeros;  // magnitude = mantissa x 2^shift
    std::uint64_t integer = mantissa;   // magnitude = integer / 10^places
    int places = 0;
    if (shift >= 0) {
        if (shift >= 64 || mantissa > (UINT64_MAX >> shift)) return false;
        integer = mantissa << shift;
    } else {
        places = -shift;
        if (places > MOST_PLACES || mantissa > UINT64_MAX / POWERS_OF_FIVE.of[places]) return false;
        integer = mantissa * POWERS_OF_FIVE.of[places];
    }
    char text[20];  // the integer's digits, from the last
    int length = 0;
    for (; integer != 0; integer /= 10) text[length++] = static_cast<char>('0' + integer % 10);
    int last = 0;  // the last significant digit
    while (last < length && text[last] == '0') ++last;
    if (length - last > DECIMAL_DIGITS) return false;
    decimal->count = length - last;
    for (int i = 0; i < decimal->count; ++i) decimal->digits[i] = text[length - 1 - i];
    decimal->exponent = length - 1 - places;
    return true;
}
#endif

// The correctly rounded 16-digit form of |value| (value finite).
Decimal decimal_of(double value) {
    Decimal decimal{};
    double magnitude = std::fabs(value);
    if (magnitude == 0.0) return decimal;
#if TAVREL_EXACT_DECIMALS
    if (exact_decimal(magnitude, &decimal)) return decimal;
#endif
    char text[40];
    // "d.ddddddddddddddde+XX": 16 significant digits, correctly rounded.
#if TAVREL_HAVE_TO_CHARS_DOUBLE
    std::to_chars_result result = std::to_chars(text, text + sizeof text, magnitude,
                                                std::chars_format::scientific, DECIMAL_DIGITS - 1);
    *result.ptr = '\0';
#else
    // C++ libraries without to_chars for doubles: printf's %e gives the same
    // correctly rounded digits (glibc, musl, Apple's) and an exponent of at
    // least two digits, as to_chars does. The library never sets a locale, so
    // the point is '.'; the digits are taken around it whatever it is.
    (void)std::snprintf(text, sizeof text, "%.*e", DECIMAL_DIGITS - 1, magnitude);
#endif
    decimal.digits[0] = text[0];
    const char* fraction = text + 1;  // past the point, whatever its bytes
    while (*fraction != '\0' && (*fraction < '0' || *fraction > '9')) ++fraction;
    std::memcpy(decimal.digits + 1, fraction, DECIMAL_DIGITS - 1);
    decimal.count = DECIMAL_DIGITS;
    const char* exponent_text = std::strchr(text, 'e') + 1;
    int sign = 1;
    if (*exponent_text == '-') sign = -1;
    if (*exponent_text == '-' || *exponent_text == '+') ++exponent_text;
    int exponent = 0;
    for (; *exponent_text != '\0'; ++exponent_text)
        exponent = exponent * 10 + (*exponent_text - '0');
    decimal.exponent = sign * exponent;
    // Drop trailing zeros so that count is the number of significant digits.
    while (decimal.count > 0 && decimal.digits[decimal.count - 1] == '0') --decimal.count;
    return decimal;
}

// Keeps the first `keep` significant digits, rounding half away from zero.
void round_to(Decimal& decimal, int keep) {
    if (decimal.count == 0 || keep >= decimal.count) return;
    if (keep < 0) {
        decimal.count = 0;
        return;
    }
    bool up = decimal.digits[keep] >= '5';
    decimal.count = keep;
    if (!up) {
        while (decimal.count > 0 && decimal.digits[decimal.count - 1] == '0') --decimal.count;
        return;
    }
    int position = keep - 1;
    while (position >= 0 && decimal.digits[position] == '9') --position;
    if (position < 0) {
        // All nines (or keep == 0): the value becomes 1 x 10^(exponent + 1).
        decimal.digits[0] = '1';
        decimal.count = 1;
        decimal.exponent += 1;
        return;
    }
    decimal.digits[position] = static_cast<char>(decimal.digits[position] + 1);
    decimal.count = position + 1;
}

// The digit at decimal place `place` (10^place).
char digit_at(const Decimal& decimal, int place) {
    int index = decimal.exponent - place;
    if (index < 0 || index >= decimal.count) return '0';
    return decimal.digits[index];
}

std::size_t write_special(double value, char* out) {
    const char* text = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    std::size_t length = std::strlen(text);
    std::memcpy(out, text, length + 1);
    return length;
}

}  // namespace

std::size_t format_fixed2(double value, char* out) {
    if (!std::isfinite(value)) return write_special(value, out);
    Decimal decimal = decimal_of(value);
    round_to(decimal, decimal.exponent + 1 + 2);
    std::size_t length = 0;
    if (decimal.count != 0 && value < 0) out[length++] = '-';
    int top = (decimal.count != 0 && decimal.exponent > 0) ? decimal.exponent : 0;
    for (int place = top; place >= -2; --place) {
        if (place == -1) out[length++] = '.';
        out[length++] = decimal.count == 0 ? '0' : digit_at(decimal, place);
    }
    out[length] = '\0';
    return length;
}

std::size_t format_general(double value, int precision, char* out) {
    if (!std::isfinite(value)) return write_special(value, out);
    if (precision < 1) precision = 1;
    if (precision > DECIMAL_DIGITS) precision = DECIMAL_DIGITS;
    Decimal decimal = decimal_of(value);
    round_to(decimal, precision);
    std::size_t length = 0;
    if (decimal.count == 0) {
        out[length++] = '0';
        out[length] = '\0';
        return length;
    }
    if (value < 0) out[length++] = '-';
    int exponent = decimal.exponent;
    if (exponent < -4 || exponent > precision) {
        out[length++] = decimal.digits[0];
        if (decimal.count > 1) {
            out[length++] = '.';
            for (int i = 1; i < decimal.count; ++i) out[length++] = decimal.digits[i];
        }
        out[length++] = 'e';
        out[length++] = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        out[length++] = static_cast<char>('0' + magnitude / 100);
        out[length++] = static_cast<char>('0' + magnitude / 10 % 10);
        out[length++] = static_cast<char>('0' + magnitude % 10);
        out[length] = '\0';
        return length;
    }
    int top = exponent > 0 ? exponent : 0;
    for (int place = top; place >= 0; --place) out[length++] = digit_at(decimal, place);
    // Significant digits below the point: places -1 down to the last digit's.
    int lowest = exponent - decimal.count + 1;
    if (lowest < 0) {
        out[length++] = '.';
        for (int place = -1; place >= lowest; --place) out[length++] = digit_at(decimal, place);
    }
    out[length] = '\0';
    return length;
}

}  // namespace tavrel
