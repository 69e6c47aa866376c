// The conversion: page placement, the output's creation and removal, and
// the row loop from the image reader to the EPS writer.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <tavrel/base/memory.h>
#include <tavrel/base/processor.h>
#include <tavrel/convert/convert.h>
#include <tavrel/convert/convert_rows.h>
#include <tavrel/eps/eps_compact.h>
#include <tavrel/image/image_reader.h>
#include <tavrel/text/text_stream.h>

namespace tavrel {

namespace {

void fail_with(Conversion& conversion, const char* file, int error, const char* what) {
    conversion.failure = ConvertFailure{file, error, what};
}

// The page fields of the writer that the image decides.
void place_image(EpsWriter& writer, const ImageReader& reader) {
    writer.origin_x = PAGE_ORIGIN;
    writer.origin_y = PAGE_ORIGIN;
    writer.width = PAGE_WIDTH;
    writer.height = page_height(reader.width, reader.height, reader.aspect.numerator,
                                reader.aspect.denominator);
    writer.orientation = 0;
    writer.image_document = true;
}

// False for an image no page can hold (width 0, a height that is not finite,
// a box line too long for its placeholder) and for pixels of no bytes: no
// picture, yet any size of black from an 18-byte file.
bool placeable(const ImageReader& reader, int level) {
    EpsWriter placed;
    place_image(placed, reader);
    placed.level = level;
    return reader.width != 0 && reader.bytes_per_pixel != 0 && std::isfinite(placed.height) &&
           eps_image_box_fits(placed);
}

const char* refusal_text(ConvertStatus status) {
    switch (status) {
        case CONVERT_NOT_TRUE_COLOUR:
            return "not an uncompressed true-colour TGA image (type 2)";
        case CONVERT_BAD_LAYOUT:
            return "its channel-layout block cannot be used";
        case CONVERT_BAD_PIXEL_SIZE:
            return "its pixels are wider than 4 bytes";
        case CONVERT_NO_MEMORY:
            return "not enough memory";
        case CONVERT_UNPLACEABLE:
            return "no page can hold the image";
        default:
            return "the file ends inside its header or ID field";
    }
}

// The reader's refusal as the conversion's.
ConvertStatus refusal_of(ImageStatus status) {
    switch (status) {
        case IMAGE_OK:
            return CONVERT_OK;
        case IMAGE_NO_MEMORY:
            return CONVERT_NO_MEMORY;
        case IMAGE_IO_FAILED:
            return CONVERT_IO_FAILED;
        case IMAGE_BAD_LAYOUT:
            return CONVERT_BAD_LAYOUT;
        case IMAGE_BAD_PIXEL_SIZE:
            return CONVERT_BAD_PIXEL_SIZE;
        case IMAGE_NOT_TRUE_COLOUR:
            return CONVERT_NOT_TRUE_COLOUR;
        case IMAGE_UNSUPPORTED_KIND:
            return CONVERT_UNSUPPORTED_KIND;
        case IMAGE_BAD_PIXEL_DEPTH:
            return CONVERT_BAD_PIXEL_DEPTH;
        case IMAGE_BAD_COLOUR_MAP:
            return CONVERT_BAD_COLOUR_MAP;
    }
    return CONVERT_IO_FAILED;
}

// What the output's name itself was before the output was created, when
// that was looked up: its identity (unknown: nothing) and whether a link.
struct NameBefore {
    FileIdentity identity;
    bool link = false;
};

// Whether removing the name reaches the opened file, no link in the way:
// from what the name was before (nothing, or that very file), else asked.
bool name_is_output(const char* name, const FileIdentity& opened, const NameBefore* before) {
    if (before == nullptr) return file_name_is_file(name, opened);
    return !before->link && (!before->identity.known || same_file(before->identity, opened));
}

// Remembers the created output when it is a regular file: the file its name
// reaches, so that a link's target, not the link, is removed after a failure.
void watch_output(Conversion& conversion, const char* name, const NameBefore* before) {
    conversion.output = FileIdentity{};
    const FileIdentity& opened = eps_output_file(conversion.writer);
    if (!opened.known || !opened.regular) return;  // a pipe or a device stays
    // Only a name that is a link needs its target's path, which costs a walk
    // along it; any other is kept as given.
    if (name_is_output(name, opened, before) || !file_resolve_path(name, conversion.output_path)) {
        std::size_t length = std::strlen(name);
        if (length >= sizeof conversion.output_path) return;  // cannot be named again: kept
        std::memcpy(conversion.output_path, name, length + 1);
    }
    conversion.output = opened;
}

// Closes and removes a failed output; what close and remove say is moot.
void discard_output(Conversion& conversion) {
    (void)eps_close(conversion.writer);
    if (conversion.output.known) {
        (void)file_remove_if_same(conversion.output_path, conversion.output);
    }
    conversion.output = FileIdentity{};
}

constexpr const char* STOPPED = "the conversion was stopped";

// Records why the output failed: the stream's system error, if any.
ConvertStatus output_failed(Conversion& conversion, const char* output_name) {
    int error = eps_error(conversion.writer);
    fail_with(conversion, output_name, error,
              error == 0 ? "the EPS file cannot be written" : nullptr);
    discard_output(conversion);
    return CONVERT_FAILED;
}

}  // namespace

const char* convert_status_name(ConvertStatus status) {
    switch (status) {
        case CONVERT_OK:
            return "CONVERT_OK";
        case CONVERT_NO_MEMORY:
            return "CONVERT_NO_MEMORY";
        case CONVERT_IO_FAILED:
            return "CONVERT_IO_FAILED";
        case CONVERT_BAD_LAYOUT:
            return "CONVERT_BAD_LAYOUT";
        case CONVERT_BAD_PIXEL_SIZE:
            return "CONVERT_BAD_PIXEL_SIZE";
        case CONVERT_UNPLACEABLE:
            return "CONVERT_UNPLACEABLE";
        case CONVERT_OUTPUT_IS_INPUT:
            return "CONVERT_OUTPUT_IS_INPUT";
        case CONVERT_NOT_TRUE_COLOUR:
            return "CONVERT_NOT_TRUE_COLOUR";
        case CONVERT_UNSUPPORTED_KIND:
            return "CONVERT_UNSUPPORTED_KIND";
        case CONVERT_BAD_PIXEL_DEPTH:
            return "CONVERT_BAD_PIXEL_DEPTH";
        case CONVERT_BAD_COLOUR_MAP:
            return "CONVERT_BAD_COLOUR_MAP";
        case CONVERT_FAILED:
            return "CONVERT_FAILED";
    }
    return "(not a conversion status)";
}

double page_height(std::uint16_t columns, std::uint16_t rows, std::int16_t numerator,
                   std::int16_t denominator) {
    // Pixel width in points, times the numerator, over the denominator: the
    // pixel height; times the rows. This order fixes the last bits, each step
    // rounded to a double.
    DoubleRounding doubles;
    double pixel_width = PAGE_WIDTH / settled(static_cast<double>(columns));
    return settled(static_cast<double>(rows) * ((static_cast<double>(numerator) * pixel_width) /
                                                static_cast<double>(denominator)));
}

ConvertStatus convert_open(Conversion& conversion, const char* input_name) {
    conversion.failure = ConvertFailure{};
    conversion.input_name = input_name;
    conversion.reader.all_kinds = conversion.options.all_kinds;
    ConvertStatus status = refusal_of(image_open(conversion.reader, input_name));
    const ConvertOptions& options = conversion.options;
    if (status == CONVERT_OK && options.aspect_denominator != 0 &&
        !image_has_layout_block(conversion.reader)) {
        conversion.reader.aspect =
            PixelAspect{options.aspect_numerator, options.aspect_denominator};
    }
    if (status == CONVERT_OK && !placeable(conversion.reader, options.level)) {
        status = CONVERT_UNPLACEABLE;
    }
    if (status != CONVERT_OK) {
        int error = status == CONVERT_IO_FAILED ? image_error(conversion.reader) : 0;
        // The reader's own reason names the kind, or the part the file ends in.
        const char* reason = image_reason(conversion.reader);
        fail_with(conversion, input_name, error,
                  error != 0          ? nullptr
                  : reason != nullptr ? reason
                                      : refusal_text(status));
    }
    return status;
}

namespace {

ConvertStatus open_page(Conversion& conversion, const char* output_name, const ConvertHooks* hooks,
                        const NameBefore* before) {
    EpsWriter& writer = conversion.writer;
    writer.file_name = output_name;
    if (hooks != nullptr && hooks->creating != nullptr) hooks->creating(hooks->context);
    Status opened = eps_open(writer);
    if (opened == STATUS_OK) {
        watch_output(conversion, output_name, before);
    } else {
        conversion.output = FileIdentity{};
    }
    if (hooks != nullptr && hooks->created != nullptr) hooks->created(hooks->context, conversion);
    if (opened != STATUS_OK) {
        int error = eps_error(writer);
        fail_with(conversion, output_name, error,
                  error == 0 ? "the EPS file cannot be created" : nullptr);
        return CONVERT_FAILED;
    }
    place_image(writer, conversion.reader);
    std::size_t length = std::strlen(output_name);
    if (length >= sizeof conversion.title) length = sizeof conversion.title - 1;
    std::memcpy(conversion.title, output_name, length);
    conversion.title[length] = '\0';
    writer.title = conversion.title;
    writer.creator = PAGE_CREATOR;
    writer.level = conversion.options.level;
    return eps_begin_document(writer) == STATUS_OK ? CONVERT_OK : CONVERT_IO_FAILED;
}

}  // namespace

ConvertStatus setup_page(Conversion& conversion, const char* output_name,
                         const ConvertHooks* hooks) {
    return open_page(conversion, output_name, hooks, nullptr);
}

namespace {

// The row loop's plan for columns first_column..last_column of rows
// first_row..last_row: the stored order, or, with the origin honoured, the
// painted one (rows bottom first, pixels left to right).
detail::RowPlan plan_rows(const Conversion& conversion, std::int32_t first_column,
                          std::int32_t first_row, std::int32_t last_column, std::int32_t last_row) {
    std::uint8_t descriptor =
        conversion.options.honour_origin ? conversion.reader.header.descriptor : 0;
    detail::RowPlan plan;
    plan.first_row = first_row;
    plan.last_row = last_row;
    plan.columns = last_column - first_column + 1;
    plan.rows = last_row - first_row + 1;
    plan.components = image_components(conversion.reader);
    plan.top_first = (descriptor & IMAGE_TOP_FIRST) != 0;
    plan.right_to_left = (descriptor & IMAGE_RIGHT_TO_LEFT) != 0;
    std::int32_t width = conversion.reader.width;
    plan.read_first = plan.right_to_left ? width - 1 - last_column : first_column;
    plan.read_last = plan.right_to_left ? width - 1 - first_column : last_column;
    return plan;
}

// After the row loop: the document's end, or the failure it met recorded
// and the output removed.
ConvertStatus finish_rows(Conversion& conversion, const char* output_name,
                          const detail::RowsResult& result) {
    EpsWriter& writer = conversion.writer;
    switch (result.outcome) {
        case detail::RowsOutcome::DONE:
        case detail::RowsOutcome::WRITE_FAILED:
            break;
        case detail::RowsOutcome::NO_MEMORY:
            fail_with(conversion, output_name, ENOMEM, nullptr);
            discard_output(conversion);
            return CONVERT_FAILED;
        case detail::RowsOutcome::STOPPED:
            fail_with(conversion, output_name, 0, STOPPED);
            discard_output(conversion);
            return CONVERT_FAILED;
        case detail::RowsOutcome::READ_FAILED:
            fail_with(conversion, conversion.input_name, result.error,
                      result.error != 0        ? nullptr
                      : result.what != nullptr ? result.what
                                               : IMAGE_DATA_ENDS_EARLY);
            discard_output(conversion);
            return CONVERT_FAILED;
    }
    bool write_failed = result.outcome == detail::RowsOutcome::WRITE_FAILED;
    if (write_failed && result.error != 0) {
        fail_with(conversion, output_name, result.error, nullptr);
        discard_output(conversion);
        return CONVERT_FAILED;
    }
    if (!write_failed && eps_end_image(writer) == STATUS_OK && eps_show_page(writer) == STATUS_OK &&
        eps_finish(writer) == STATUS_OK) {
        conversion.output = FileIdentity{};
        return CONVERT_OK;
    }
    return output_failed(conversion, output_name);
}

enum class Look { NONE, DONE, HALTED };

// The first look over a colour image for its compact form, into survey:
// DONE when the survey covers every pixel converted (or found that nothing
// but DeviceRGB will do); NONE when there is no look (the default form, the
// option off, grey rows, no pixels, an input that cannot be read again, no
// memory for a row, a row that cannot be read, whose failure the row loop
// then meets as always); HALTED when the caller asked to stop.
Look look_over(Conversion& conversion, const detail::RowPlan& plan, const ConvertHooks* hooks,
               ColourSurvey& survey) {
    const ConvertOptions& options = conversion.options;
    if (options.level == EPS_LEVEL_HEX || !options.first_look || plan.components != 3 ||
        plan.columns <= 0 || plan.rows <= 0) {
        return Look::NONE;
    }
    ImageReader& reader = conversion.reader;
    // Every pixel of a colour-mapped image is one of its map's entries.
    if (reader.kind == PixelKind::COLOUR_MAPPED && reader.colour_map != nullptr &&
        colour_survey_add(survey, reader.colour_map[0], reader.header.colour_map_length)) {
        return Look::DONE;
    }
    survey = ColourSurvey{};
    if (!input_can_read_at(reader.file)) return Look::NONE;
    std::size_t size = static_cast<std::size_t>(plan.columns) * 3;
    std::uint8_t* row = static_cast<std::uint8_t*>(memory_allocate(size));
    if (row == nullptr) return Look::NONE;
    Look look = Look::DONE;
    for (std::int32_t stored = plan.first_row; stored <= plan.last_row; ++stored) {
        if (detail::stop_asked(hooks)) {
            look = Look::HALTED;
            break;
        }
        if (image_read_row(reader, plan.read_first, plan.read_last, stored, row) != STATUS_OK) {
            look = Look::NONE;
            break;
        }
        if (!colour_survey_add(survey, row, plan.columns)) break;  // DeviceRGB it is
    }
    memory_release(row);
    return look;
}

// convert_image, with what the output's name was before when that is known.
ConvertStatus convert_range(Conversion& conversion, const char* output_name,
                            std::int32_t first_column, std::int32_t first_row,
                            std::int32_t last_column, std::int32_t last_row,
                            const ConvertHooks* hooks, const NameBefore* before) {
    conversion.failure = ConvertFailure{};
    if (detail::stop_asked(hooks)) {
        fail_with(conversion, output_name, 0, STOPPED);
        return CONVERT_FAILED;  // nothing was created
    }
    int level = conversion.options.level;
    if (level != EPS_LEVEL_HEX && level != EPS_LEVEL_2 && level != EPS_LEVEL_3) {
        fail_with(conversion, output_name, 0, "the output level is not 0, 2 or 3");
        return CONVERT_FAILED;  // nothing was created
    }
    // The prologue and the rows describe the range that is converted.
    detail::RowPlan plan = plan_rows(conversion, first_column, first_row, last_column, last_row);
    ColourSurvey survey;
    Look look = look_over(conversion, plan, hooks, survey);
    if (look == Look::HALTED) {
        fail_with(conversion, output_name, 0, STOPPED);
        return CONVERT_FAILED;  // nothing was created
    }
    ConvertStatus status = open_page(conversion, output_name, hooks, before);
    if (status == CONVERT_FAILED) return CONVERT_FAILED;  // nothing was created
    if (status != CONVERT_OK) return output_failed(conversion, output_name);
    EpsWriter& writer = conversion.writer;
    if (plan.columns < 0 || plan.rows < 0 ||
        (look == Look::DONE ? eps_begin_surveyed_image(writer, plan.columns, plan.rows, survey)
                            : eps_begin_image(writer, plan.columns, plan.rows,
                                              plan.components == 3 ? 1 : 0)) != STATUS_OK) {
        return output_failed(conversion, output_name);
    }
    // With every row in the input, the body is written whole or the output
    // removed: its disk space is reserved before its first byte. (Asked
    // only of a body longer than the first step: the question costs a
    // small file three system calls.)
    if (conversion.output.known && text_expects_unreserved(writer.stream) &&
        image_rows_in_file(conversion.reader)) {
        text_reserve_expected(writer.stream);
    }
    return finish_rows(conversion, output_name, detail::convert_rows(conversion, plan, hooks));
}

}  // namespace

ConvertStatus convert_image(Conversion& conversion, const char* output_name,
                            std::int32_t first_column, std::int32_t first_row,
                            std::int32_t last_column, std::int32_t last_row,
                            const ConvertHooks* hooks) {
    return convert_range(conversion, output_name, first_column, first_row, last_column, last_row,
                         hooks, nullptr);
}

ConvertStatus convert_to(Conversion& conversion, const char* output_name,
                         const ConvertHooks* hooks) {
    conversion.failure = ConvertFailure{};
    // The name looked up once: what it is tells whether it reaches the
    // input, and whether it needs resolving once the output is created.
    NameBefore before;
    before.identity = file_identity_of_name_itself(output_name, &before.link);
    FileIdentity reached = before.link ? file_identity_of_name(output_name) : before.identity;
    // (A name that reaches nothing is no input: the input's identity is not asked.)
    if (reached.known && same_file(reached, image_input_file(conversion.reader))) {
        fail_with(conversion, output_name, 0, "the output is the input file");
        return CONVERT_OUTPUT_IS_INPUT;
    }
    const ImageReader& reader = conversion.reader;
    return convert_range(conversion, output_name, 0, 0, reader.width - 1, reader.height - 1, hooks,
                         &before);
}

void convert_close(Conversion& conversion) {
    (void)image_close(conversion.reader);
}

ConvertStatus convert_file(Conversion& conversion, const char* input_name, const char* output_name,
                           const ConvertHooks* hooks) {
    ConvertStatus status = convert_open(conversion, input_name);
    if (status == CONVERT_OK) status = convert_to(conversion, output_name, hooks);
    convert_close(conversion);
    return status;
}

const char* convert_failure_text(const Conversion& conversion, char* buffer, std::size_t size) {
    const ConvertFailure& failure = conversion.failure;
    if (failure.error != 0) return file_error_text(failure.error, buffer, size);
    return failure.what != nullptr ? failure.what : "the conversion failed";
}

}  // namespace tavrel
