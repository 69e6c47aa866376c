// The page's entry points, called from its workers' script (worker.js): the
// options of tavrel-batch by name, then one conversion at a time from a file
// in memory into an EPS file in memory, with tavrel-batch's result and reason.
//
//   tavrel_web_option("origin", "1")     tavrel-batch's --origin
//   tavrel_web_option("aspect", "N/D")   --aspect N/D; "" for the default
//   tavrel_web_option("level", "3")      --level 2|3; "" for the hex form
//   tavrel_web_convert(size, input_name, output_name)
//       the input of `size` bytes, the module's tavrelInput, converted:
//       WEB_CONVERTED, WEB_REFUSED or WEB_FAILED, as tavrel-batch counts it;
//       the output name is the title line's, as tavrel-batch forms it
//   tavrel_web_output_room(header, size) the room the conversion of an
//                                        input of `size` bytes with this
//                                        header reserves, 0 for the compact
//                                        forms (worker.js touches it ahead)
//   tavrel_web_output_size()             the EPS file's size; its bytes are
//                                        the module's tavrelOutput.parts
//   tavrel_web_reason()                  why it was refused or failed
//   tavrel_web_stored_otherwise()        painted in stored order though
//                                        stored top row first or right to left
//   tavrel_web_release()                 the output's memory freed
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tavrel/convert/convert.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/image/image_reader.h>

#include "memory_files.h"

namespace {

constexpr int WEB_CONVERTED = 0;
constexpr int WEB_REFUSED = 1;
constexpr int WEB_FAILED = 2;

// tavrel-batch's: every TGA kind the reader decodes is opened.
tavrel::ConvertOptions options = [] {
    tavrel::ConvertOptions every_kind;
    every_kind.all_kinds = true;
    return every_kind;
}();
char reason[256] = "";
bool stored_otherwise = false;

bool parse_count(const char* text, long* value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 1 || parsed > 32767) return false;
    *value = parsed;
    return true;
}

bool set_aspect(const char* text) {
    if (*text == '\0') {
        options.aspect_numerator = 0;
        options.aspect_denominator = 0;
        return true;
    }
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return false;
    std::string numerator(text, static_cast<std::size_t>(slash - text));
    long n = 0, d = 0;
    if (!parse_count(numerator.c_str(), &n) || !parse_count(slash + 1, &d)) return false;
    options.aspect_numerator = static_cast<std::int16_t>(n);
    options.aspect_denominator = static_cast<std::int16_t>(d);
    return true;
}

// The EPS file's size, known once the header is read: the rows' hex text at
// three bytes a pixel and room for the lines around them, for no more rows
// than the input holds (a header may claim any size), and 0 when the module's
// memory could never hold it. The output grows past it if it must.
std::size_t expected_output_size(const tavrel::ImageHeader& header, std::size_t input_size) {
    std::int64_t bytes_per_pixel = (header.pixel_depth + 7) / 8;
    std::int64_t stored_row =
        static_cast<std::int64_t>(header.width) * (bytes_per_pixel > 0 ? bytes_per_pixel : 1);
    if (stored_row == 0) return 0;  // refused before this, by convert_open
    // Run-length data (types 9 to 11) may hold many rows in few bytes.
    bool run_length = header.image_type >= 9;
    std::int64_t rows =
        run_length ? header.height : static_cast<std::int64_t>(input_size) / stored_row + 1;
    if (rows > header.height) rows = header.height;
    std::int64_t row_text = tavrel::eps_hex_text_size(static_cast<std::int64_t>(header.width) * 3);
    std::int64_t size = row_text * rows + 4096;
    return size > static_cast<std::int64_t>(SIZE_MAX / 2) ? 0 : static_cast<std::size_t>(size);
}

void set_reason(const tavrel::Conversion& conversion) {
    char buffer[256];
    const char* text = tavrel::convert_failure_text(conversion, buffer, sizeof buffer);
    std::strncpy(reason, text, sizeof reason - 1);
    reason[sizeof reason - 1] = '\0';
}

}  // namespace

extern "C" {

// 1 when the option is known and its value valid, else 0 (nothing changed).
EMSCRIPTEN_KEEPALIVE int tavrel_web_option(const char* name, const char* value) {
    if (std::strcmp(name, "origin") == 0) {
        options.honour_origin = std::strcmp(value, "1") == 0;
        return 1;
    }
    if (std::strcmp(name, "aspect") == 0) return set_aspect(value) ? 1 : 0;
    if (std::strcmp(name, "level") == 0) {
        // tavrel-batch's --level 2|3; "" for tavrel's own hex form.
        int level = *value == '\0'                 ? tavrel::EPS_LEVEL_HEX
                    : std::strcmp(value, "2") == 0 ? tavrel::EPS_LEVEL_2
                    : std::strcmp(value, "3") == 0 ? tavrel::EPS_LEVEL_3
                                                   : -1;
        if (level < 0) return 0;
        options.level = level;
        return 1;
    }
    return 0;
}

EMSCRIPTEN_KEEPALIVE int tavrel_web_convert(std::size_t size, const char* input_name,
                                            const char* output_name) {
    tavrel::web::MemoryInput& input = tavrel::web::memory_input();
    input = tavrel::web::MemoryInput{input_name, size};
    tavrel::web::memory_output_release();
    reason[0] = '\0';
    stored_otherwise = false;
    tavrel::Conversion conversion;
    conversion.options = options;
    conversion.options.threads = 1;  // the page runs a worker a processor
    tavrel::ConvertStatus status = tavrel::convert_open(conversion, input_name);
    if (status != tavrel::CONVERT_OK) {
        set_reason(conversion);
        bool refused = status != tavrel::CONVERT_NO_MEMORY &&
                       (status != tavrel::CONVERT_IO_FAILED || conversion.failure.error == 0);
        tavrel::convert_close(conversion);
        input = tavrel::web::MemoryInput{};
        return refused ? WEB_REFUSED : WEB_FAILED;
    }
    // The whole output's room, had before the first row: no growing copies.
    tavrel::web::MemoryOutput& output = tavrel::web::memory_output();
    (void)tavrel::web::memory_output_reserve(expected_output_size(conversion.reader.header, size));
    output.name = output_name;
    status = tavrel::convert_to(conversion, output_name, nullptr);
    stored_otherwise =
        !options.honour_origin && (conversion.reader.header.descriptor &
                                   (tavrel::IMAGE_TOP_FIRST | tavrel::IMAGE_RIGHT_TO_LEFT)) != 0;
    tavrel::convert_close(conversion);
    input = tavrel::web::MemoryInput{};
    output.name = nullptr;
    if (status == tavrel::CONVERT_OK) return WEB_CONVERTED;
    set_reason(conversion);
    tavrel::web::memory_output_release();
    return status == tavrel::CONVERT_OUTPUT_IS_INPUT ? WEB_REFUSED : WEB_FAILED;
}

// The room the conversion of an input of `size` bytes with this header will
// reserve, when it writes the hex form and so fills that room: the worker
// touches it while the input is read. 0 for the compact forms, which write a
// fraction of it.
EMSCRIPTEN_KEEPALIVE std::size_t tavrel_web_output_room(const std::uint8_t* header,
                                                        std::size_t size) {
    if (options.level != tavrel::EPS_LEVEL_HEX) return 0;
    return expected_output_size(tavrel::image_decode_header(header), size);
}

EMSCRIPTEN_KEEPALIVE std::size_t tavrel_web_output_size() {
    return tavrel::web::memory_output().size;
}

EMSCRIPTEN_KEEPALIVE const char* tavrel_web_reason() {
    return reason;
}

EMSCRIPTEN_KEEPALIVE int tavrel_web_stored_otherwise() {
    return stored_otherwise ? 1 : 0;
}

// Lets go of the output (the caller has taken its bytes, or does not want them).
EMSCRIPTEN_KEEPALIVE void tavrel_web_release() {
    tavrel::web::memory_output_release();
}

}  // extern "C"
