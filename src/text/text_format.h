// The formatted text of the system's streams: the conversions %%, %d (int),
// %s (const char*), %g and %.Ng (double; N one digit) and %.2f (double), by
// the system's own numeric rules (number_format.h), never the C library's.
// Any other conversion, %f and %.Nf with N other than 2 among them, is
// refused.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tavrel {

// Where expanded text goes: put appends size bytes, false stops the expansion.
struct FormatOutput {
    void* context = nullptr;
    bool (*put)(void* context, const char* text, std::size_t size) = nullptr;
};

// Expands format with its arguments into out, literal text and conversions
// in order. Returns the characters handed to out, or -1 when out refused a
// piece or the format holds a conversion that is not offered (the pieces
// before it have been handed out).
int format_text(const FormatOutput& out, const char* format, va_list arguments);

// %d's text: value in decimal at out (at most 11 characters, no terminating
// zero); returns the characters written.
std::size_t format_int(int value, char* out);

}  // namespace tavrel
