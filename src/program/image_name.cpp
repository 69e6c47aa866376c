/*
 * Matches an extension, leading dot included, against three fixed lower-case spellings.
 */
#include <tavrel/program/image_name.h>

namespace tavrel {

namespace {

// Only `text` is folded, so `lower` must hold no capitals. A shorter text fails at its own zero,
// before anything past it is read.
bool ascii_equal_ignoring_case(const char* text, const char* lower) {
    for (; *lower != '\0'; ++text, ++lower) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    return *text == '\0';
}

}  // namespace

int is_image_extension(const char* extension) {
    if (extension == nullptr) return 0;
    if (ascii_equal_ignoring_case(extension, ".pix")) return 1;
    if (ascii_equal_ignoring_case(extension, ".tga")) return 1;
    if (ascii_equal_ignoring_case(extension, ".bpx")) return 1;
    return 0;
}

}  // namespace tavrel
