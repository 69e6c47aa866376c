// The numeric conversions of the system's formatted text, written here
// because the C library's differ:
//
//   %.2f  exactly two decimals.
//   %g    at most 6 significant digits, %.3g at most 3; trailing zeros and a
//         trailing point removed. Plain form while the decimal exponent X of
//         the rounded value is -4 <= X <= precision (at X == precision a whole
//         number of precision + 1 digits ending in 0: 1234567 -> 1234570),
//         exponent form otherwise, with a sign and at least three exponent
//         digits (0.00001 -> 1e-005).
//
// Rounding is half away from zero on the value's correctly rounded first 16
// significant decimal digits (437.625 -> 437.63). Zero, negative zero and any
// value that rounds to zero are written without a sign. Infinities and NaN
// are written "inf", "-inf" and "nan".
#pragma once

#include <cstddef>

namespace tavrel {

// Room for any text these functions write, with its terminating zero: the
// longest is %.2f of -DBL_MAX (a sign, 309 digits, a point, two decimals).
constexpr std::size_t NUMBER_TEXT_SIZE = 320;

// Writes %.2f of value into out (NUMBER_TEXT_SIZE bytes) with a terminating
// zero; returns the text's length (at most 313 characters).
std::size_t format_fixed2(double value, char* out);

// Writes %.<precision>g of value into out (NUMBER_TEXT_SIZE bytes) with a
// terminating zero; precision 0 counts as 1 and precision is at most 16.
// Returns the text's length: at most precision + 7 characters.
std::size_t format_general(double value, int precision, char* out);

}  // namespace tavrel
