// Vector output of the EPS writer: the one-letter prolog, counted path
// commands packed into lines of about 80 characters, comments, tokens and
// drawable objects on lines of their own.
#include <cmath>
#include <cstring>

#include <tavrel/base/processor.h>
#include <tavrel/eps/eps_writer.h>

namespace tavrel {

namespace {

// Shared by every writer record of a thread: vector output to two documents
// in turn wraps each by the characters counted for both. One per thread, so
// that documents written on different threads never race.
thread_local std::int16_t column = 0;

// Every operation fails on a failed or closed stream, even one that would
// write nothing.
bool writable(const EpsWriter& writer) {
    return text_status(writer.stream) == STATUS_OK;
}

// A counted command's tail: a failed write is not counted; otherwise the
// characters the write reports advance the column.
Status count_command(EpsWriter& writer, int characters) {
    if (characters < 0) return STATUS_IO_FAILED;
    // The count is narrowed to int16_t on the next line, so it is capped first: a token of 40000
    // characters counts as 32767 instead of turning negative.
    if (characters > INT16_MAX) characters = INT16_MAX;
    return eps_advance_columns(writer, static_cast<std::int16_t>(characters));
}

// The object's procedure name, or null when it has no terminator in its record.
const char* procedure_name(const VectorObject& object) {
    // The search is bounded by the record's 8 bytes, so a name that fills all of them yields null
    // here and never reaches a "%s" that would read past the array.
    if (std::memchr(object.procedure, '\0', sizeof object.procedure) == nullptr) return nullptr;
    return object.procedure;
}

}  // namespace

// A name that is too long is still stored, cut short, when the failure is returned: "polylines"
// leaves "polylin". The terminator is written in either case, so procedure_name accepts the
// result.
Status vector_object_set_procedure(VectorObject& object, const char* name) {
    std::size_t length = std::strlen(name);
    std::size_t kept = length > PROCEDURE_NAME_MAX ? PROCEDURE_NAME_MAX : length;
    std::memcpy(object.procedure, name, kept);
    object.procedure[kept] = '\0';
    return kept == length ? STATUS_OK : STATUS_IO_FAILED;
}

std::int16_t eps_column() {
    return column;
}

Status eps_define_procedures(EpsWriter& writer, std::int16_t colour) {
    TextStream& out = writer.stream;
    if (!writable(writer)) return STATUS_IO_FAILED;
    if (text_printf(out, "/n { newpath } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/l { lineto } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/m { moveto } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/c { closepath } bind def \n") < 0) return STATUS_IO_FAILED;
    // The grey form takes red, green and blue off the stack from the top down: blue times .11,
    // then exch brings up green and after it red, each weighted and added. Pure red, "1 0 0 r",
    // gives setgray .30. Callers thus write the same three operands in both forms.
    if (text_printf(out, colour == 1
                             ? "/r { setrgbcolor } bind def \n"
                             : "/r { .11 mul exch .59 mul add exch .30 mul add setgray } def \n") <
        0) {
        return STATUS_IO_FAILED;
    }
    if (text_printf(out, "/f { eofill } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/s { stroke } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/w { setlinewidth } bind def \n") < 0) return STATUS_IO_FAILED;
    if (text_printf(out, "/x { translate } bind def \n") < 0) return STATUS_IO_FAILED;
    // The prolog's lines bypass the count. Each has ended its own line, so whatever column an
    // earlier document left on this thread is dropped here.
    column = 1;
    return STATUS_OK;
}

Status eps_break_line(EpsWriter& writer) {
    if (text_printf(writer.stream, "\n") < 0) return STATUS_IO_FAILED;
    column = 1;
    return STATUS_OK;
}

// The sum is formed in int and capped, so it cannot wrap to a negative column. The break follows
// the command that crosses the limit, never splitting one: at column 76, "10.00 20.00 m " adds 14,
// giving 90, and the line ends after it. Column 80 exactly does not break.
Status eps_advance_columns(EpsWriter& writer, std::int16_t count) {
    if (!writable(writer)) return STATUS_IO_FAILED;
    int advanced = column + count;
    column = static_cast<std::int16_t>(advanced > INT16_MAX ? INT16_MAX : advanced);
    if (column > WRAP_COLUMN) return eps_break_line(writer);
    return STATUS_OK;
}

Status eps_newpath(EpsWriter& writer) {
    return count_command(writer, text_printf(writer.stream, "n "));
}

Status eps_moveto(EpsWriter& writer, double x, double y) {
    if (!eps_number_fits(x) || !eps_number_fits(y)) return STATUS_IO_FAILED;
    int characters = text_printf(writer.stream, "%.2f %.2f m ", x, y);
    if (characters < 0) return STATUS_IO_FAILED;
    // The box grows only once the point is written, so a refused or failed point leaves it
    // unchanged. The translation is added there; x and y are passed as written.
    eps_extend_bbox(writer, x, y);
    return count_command(writer, characters);
}

Status eps_lineto(EpsWriter& writer, double x, double y) {
    if (!eps_number_fits(x) || !eps_number_fits(y)) return STATUS_IO_FAILED;
    int characters = text_printf(writer.stream, "%.2f %.2f l ", x, y);
    if (characters < 0) return STATUS_IO_FAILED;
    eps_extend_bbox(writer, x, y);
    return count_command(writer, characters);
}

Status eps_closepath(EpsWriter& writer) {
    return count_command(writer, text_printf(writer.stream, "c "));
}

Status eps_fill(EpsWriter& writer) {
    return count_command(writer, text_printf(writer.stream, "f "));
}

// Bytes are scaled to 0..1 and written with three significant digits: 255 gives "1", 128 gives
// "0.502", 1 gives "0.00392". The longest command is therefore 26 characters.
Status eps_set_colour(EpsWriter& writer, RgbColour rgb) {
    DoubleRounding doubles;
    double red = settled(settled(static_cast<double>(rgb.red)) / 255.0);
    double green = settled(settled(static_cast<double>(rgb.green)) / 255.0);
    double blue = settled(settled(static_cast<double>(rgb.blue)) / 255.0);
    return count_command(writer, text_printf(writer.stream, "%.3g %.3g %.3g r ", red, green, blue));
}

Status eps_comment(EpsWriter& writer, const char* text) {
    // At column 0 or 1 the line is still empty and needs no break. The comment ends its own line,
    // so the column stays right without being counted.
    if (column > 1 && eps_break_line(writer) != STATUS_OK) return STATUS_IO_FAILED;
    if (text_printf(writer.stream, "%%%s\n", text) < 0) return STATUS_IO_FAILED;
    return STATUS_OK;
}

Status eps_token(EpsWriter& writer, const char* text) {
    return count_command(writer, text_printf(writer.stream, "%s ", text));
}

Status eps_draw_placed_object(EpsWriter& writer, const VectorObject& object) {
    const char* procedure = procedure_name(object);
    // An invisible object returns without writing, so the stream's state has to be asked for here.
    if (procedure == nullptr || !writable(writer)) return STATUS_IO_FAILED;
    if (!eps_number_fits(object.offset_x) || !eps_number_fits(object.offset_y) ||
        (object.stroke != 0 && !eps_number_fits(object.line_width))) {
        return STATUS_IO_FAILED;
    }
    if (object.visible == 0) return STATUS_OK;
    TextStream& out = writer.stream;
    if (column > 1 && eps_break_line(writer) != STATUS_OK) return STATUS_IO_FAILED;
    if (text_printf(out, "%.2f %.2f x ", object.offset_x, object.offset_y) < 0) {
        return STATUS_IO_FAILED;
    }
    // Only the colour is counted on an object's line: from column 1 it reaches 27 at most, so no
    // wrap falls inside the object.
    if (eps_set_colour(writer, object.paint_colour) != STATUS_OK) return STATUS_IO_FAILED;
    // Fill comes first so that the stroke lies on top. The procedure is named again for the stroke
    // because eofill clears the current path.
    if (object.fill != 0 && text_printf(out, "%s f ", procedure) < 0) return STATUS_IO_FAILED;
    if (object.stroke != 0 && text_printf(out, "%.2f w %s s ", object.line_width, procedure) < 0) {
        return STATUS_IO_FAILED;
    }
    // The opposite translation restores the origin; there is no gsave, so colour and line width
    // stay set for what follows.
    if (text_printf(out, "%.2f %.2f x ", -object.offset_x, -object.offset_y) < 0) {
        return STATUS_IO_FAILED;
    }
    return eps_break_line(writer);
}

// Unlike eps_draw_placed_object, this ignores visible and the offsets, and gives fill and stroke
// their own colours. Neither function extends the bounding box.
Status eps_draw_coloured_object(EpsWriter& writer, const VectorObject& object) {
    const char* procedure = procedure_name(object);
    if (procedure == nullptr) return STATUS_IO_FAILED;
    if (object.stroke != 0 && !eps_number_fits(object.line_width)) return STATUS_IO_FAILED;
    TextStream& out = writer.stream;
    if (column > 1 && eps_break_line(writer) != STATUS_OK) return STATUS_IO_FAILED;
    if (object.fill != 0) {
        if (eps_set_colour(writer, object.fill_colour) != STATUS_OK) return STATUS_IO_FAILED;
        if (text_printf(out, "%s f ", procedure) < 0) return STATUS_IO_FAILED;
    }
    if (object.stroke != 0) {
        if (eps_set_colour(writer, object.stroke_colour) != STATUS_OK) return STATUS_IO_FAILED;
        if (text_printf(out, "%.2f w %s s ", object.line_width, procedure) < 0) {
            return STATUS_IO_FAILED;
        }
    }
    return eps_break_line(writer);
}

Status eps_end_vector_document(EpsWriter& writer) {
    if (column > 1 && eps_break_line(writer) != STATUS_OK) return STATUS_IO_FAILED;
    int written = writer.level != EPS_LEVEL_HEX
                      ? text_printf(writer.stream, "showpage\n%%%%Trailer\n%%%%EOF\n")
                      : text_printf(writer.stream, "showpage\n");
    return written < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

}  // namespace tavrel
