/*
 * Expands a printf-like format piece by piece: each run of literal text, then each converted
 * value, goes to the caller's put as soon as it is ready, so no full string is built. A refused
 * piece or an unknown conversion ends the walk at once with -1.
 */
#include <cstring>

#include <tavrel/text/number_format.h>
#include <tavrel/text/text_format.h>

namespace tavrel {

// Digits come out lowest first, so they are collected and then copied in reverse: -120 collects 0,
// 2, 1 and writes -120.
std::size_t format_int(int value, char* out) {
    char digits[12];
    std::size_t count = 0;
    // Widened before the sign is dropped, since the lowest int has no positive counterpart in int.
    long long magnitude = value;
    bool negative = magnitude < 0;
    if (negative) magnitude = -magnitude;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (negative) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

int format_text(const FormatOutput& out, const char* format, va_list arguments) {
    int characters = 0;
    const char* cursor = format;
    while (*cursor != '\0') {
        const char* percent = std::strchr(cursor, '%');
        std::size_t literal =
            percent ? static_cast<std::size_t>(percent - cursor) : std::strlen(cursor);
        if (literal > 0) {
            if (!out.put(out.context, cursor, literal)) return -1;
            characters += static_cast<int>(literal);
            cursor += literal;
            continue;
        }
        ++cursor;  // a conversion: %%, %d, %s, %g, %.Ng, %.2f
        int precision = -1;
        // Takes a single digit: %.12g reads precision 1, then meets the 2 as its conversion and is
        // refused.
        if (cursor[0] == '.' && cursor[1] >= '0' && cursor[1] <= '9') {
            precision = cursor[1] - '0';
            cursor += 2;
        }
        char number[NUMBER_TEXT_SIZE];
        const char* text = number;
        std::size_t length = 0;
        switch (*cursor) {
            case '%':
                if (precision >= 0) return -1;
                number[0] = '%';
                length = 1;
                break;
            case 'd':
                if (precision >= 0) return -1;
                length = format_int(va_arg(arguments, int), number);
                break;
            case 's':
                if (precision >= 0) return -1;
                // Handed out from the argument itself, so its length is not bound by number.
                text = va_arg(arguments, const char*);
                length = std::strlen(text);
                break;
            case 'g':
                length = format_general(va_arg(arguments, double), precision < 0 ? 6 : precision,
                                        number);
                break;
            case 'f':
                if (precision != 2) return -1;  // the only fixed form the system writes
                length = format_fixed2(va_arg(arguments, double), number);
                break;
            default:
                // A lone % at the end of the format lands here too, on the terminating zero.
                return -1;
        }
        ++cursor;
        if (!out.put(out.context, text, length)) return -1;
        characters += static_cast<int>(length);
    }
    return characters;
}

}  // namespace tavrel
