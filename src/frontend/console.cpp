/*
 * Keeps one shared standard output stream, opened on demand, while reasons bypass it through
 * stderr.
 */
#include <cstdio>

#include <tavrel/base/file_io.h>
#include <tavrel/frontend/console.h>

namespace tavrel {

TextStream& console() {
    static TextStream stream;
    // Tested on every call, so a stream found closed is opened again.
    if (!stream.open)
        (void)text_open_fd(stream, FILE_STANDARD_OUTPUT, file_is_terminal(FILE_STANDARD_OUTPUT));
    return stream;
}

// The "%s" keeps a percent sign in text literal.
void console_say(const char* text) {
    (void)text_printf(console(), "%s", text);
}

void console_reason(const char* file, const char* reason) {
    if (file != nullptr) {
        std::fprintf(stderr, "tavrel: %s: %s\n", file, reason);
    } else {
        std::fprintf(stderr, "tavrel: %s\n", reason);
    }
}

}  // namespace tavrel
