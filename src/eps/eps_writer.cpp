// Document frame and bounding box of the EPS writer.
#include <cmath>
#include <cstring>
#include <string>

#include <tavrel/base/processor.h>
#include <tavrel/eps/eps_compact.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/text/number_format.h>

namespace tavrel {

namespace {

// The placeholder: "%%BoundingBox:" and 33 blanks, then the end of the comments.
#define PLACEHOLDER_AND_END "%%%%BoundingBox:                                 \n%%%%EndComments \n"

// A comment text with every control byte (C0, DEL) replaced by '?'.
std::string comment_safe(const char* text) {
    std::string safe(text);
    for (char& c : safe) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return safe;
}

// "%%BoundingBox: %.2f %.2f %.2f %.2f" of box: "%%BoundingBox:" and, per
// value, a blank and its text. Its length, the line written into line
// (room for BOX_LINE_ROOM bytes) when that is not null; 0 when a value is
// not finite.
constexpr std::size_t BOX_LINE_ROOM = 14 + 4 * (1 + NUMBER_TEXT_SIZE);
std::size_t box_line_text(const double box[4], char* line) {
    constexpr char START[] = "%%BoundingBox:";
    std::size_t length = sizeof START - 1;
    if (line != nullptr) std::memcpy(line, START, length);
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(box[i])) return 0;
        char text[NUMBER_TEXT_SIZE];
        std::size_t digits = format_fixed2(box[i], text);
        if (line != nullptr) {
            line[length] = ' ';
            std::memcpy(line + length + 1, text, digits);
        }
        length += 1 + digits;
    }
    return length;
}

std::size_t box_line_length(const double box[4]) {
    return box_line_text(box, nullptr);
}

// The compact form's two box lines: the box in whole points, rounded
// outwards, and the box itself.
std::string whole_box_line(const double box[4]) {
    std::string line = "%%BoundingBox:";
    for (int i = 0; i < 4; ++i) {
        double whole = i < 2 ? std::floor(box[i]) : std::ceil(box[i]);
        char text[NUMBER_TEXT_SIZE];
        format_general(whole, 16, text);
        line += ' ';
        line += text;
    }
    return line;
}

std::string hires_box_line(const double box[4]) {
    std::string line = "%%HiResBoundingBox:";
    for (int i = 0; i < 4; ++i) {
        char text[NUMBER_TEXT_SIZE];
        format_general(box[i], 9, text);
        line += ' ';
        line += text;
    }
    return line;
}

// True when the box line fits the placeholder; in the compact form, its
// two lines too (which they do whenever the first fits, the check aside).
bool box_line_fits(const EpsWriter& writer, const double box[4]) {
    std::size_t length = box_line_length(box);
    if (length == 0 || length > PLACEHOLDER_LENGTH) return false;
    return writer.level == EPS_LEVEL_HEX ||
           (whole_box_line(box).size() <= PLACEHOLDER_LENGTH &&
            hires_box_line(box).size() <= HIRES_PLACEHOLDER_LENGTH);
}

// The box line, or in the compact form both, the second padded with blanks
// to its placeholder's length when `padded` (the first always is: its line
// end is not written over); the last without its line end.
Status write_box_line(const EpsWriter& writer, TextStream& out, const double box[4], bool padded) {
    if (writer.level == EPS_LEVEL_HEX) {
        if (text_printf(out, "%%%%BoundingBox: %.2f %.2f %.2f %.2f", box[0], box[1], box[2],
                        box[3]) < 0) {
            return STATUS_IO_FAILED;
        }
        return STATUS_OK;
    }
    std::string whole = whole_box_line(box);
    std::string hires = hires_box_line(box);
    // Without padding the first line's end is not written over: its blanks are.
    whole.resize(PLACEHOLDER_LENGTH, ' ');
    if (padded) hires.resize(HIRES_PLACEHOLDER_LENGTH, ' ');
    return text_printf(out, "%s\n%s", whole.c_str(), hires.c_str()) < 0 ? STATUS_IO_FAILED
                                                                        : STATUS_OK;
}

// The box eps_finish writes: the placed image's for an image document and
// for a turned page (whatever was drawn), else the tracked one.
void final_box(const EpsWriter& writer, double box[4]) {
    if (writer.image_document || writer.orientation == 1) {
        eps_image_box(writer, box);
    } else {
        box[0] = writer.min_x;
        box[1] = writer.min_y;
        box[2] = writer.max_x;
        box[3] = writer.max_y;
    }
}

// The box of a quarter-turned page: the placed image turned about the
// origin, whatever was drawn (under a DoubleRounding of the caller's).
void turned_box(const EpsWriter& writer, double box[4]) {
    box[0] = settled(settled(writer.origin_x) - writer.height);
    box[1] = writer.origin_y;
    box[2] = writer.origin_x;
    box[3] = settled(settled(writer.origin_y) + writer.width);
}

}  // namespace

void eps_image_box(const EpsWriter& writer, double box[4]) {
    DoubleRounding doubles;
    if (writer.orientation == 1) {
        turned_box(writer, box);
        return;
    }
    // The box a fresh document gets from eps_begin_image: its start values
    // grown by the image's two corners, the origin added.
    EpsWriter placed;
    placed.translation_x = writer.origin_x;
    placed.translation_y = writer.origin_y;
    placed.min_x = BBOX_START_MIN;
    placed.min_y = BBOX_START_MIN;
    eps_extend_bbox(placed, 0, 0);
    eps_extend_bbox(placed, writer.width, writer.height);
    box[0] = placed.min_x;
    box[1] = placed.min_y;
    box[2] = placed.max_x;
    box[3] = placed.max_y;
}

bool eps_image_box_fits(const EpsWriter& writer) {
    double box[4];
    eps_image_box(writer, box);
    return box_line_fits(writer, box);
}

EpsWriter::~EpsWriter() {
    eps_release_image_data(*this);
}

Status eps_open(EpsWriter& writer) {
    if (text_open_file(writer.stream, writer.file_name, &writer.file) != STATUS_OK) {
        return STATUS_OPEN_FAILED;
    }
    return STATUS_OK;
}

const FileIdentity& eps_output_file(const EpsWriter& writer) {
    return writer.file;
}

int eps_error(const EpsWriter& writer) {
    return writer.stream.error;
}

Status eps_close(EpsWriter& writer) {
    eps_release_image_data(writer);
    return text_close(writer.stream);
}

Status eps_begin_document(EpsWriter& writer) {
    TextStream& out = writer.stream;
    if (!eps_number_fits(writer.origin_x) || !eps_number_fits(writer.origin_y) ||
        !eps_number_fits(writer.width) || !eps_number_fits(writer.height)) {
        return STATUS_IO_FAILED;
    }
    bool compact = writer.level != EPS_LEVEL_HEX;
    if (compact && writer.level != EPS_LEVEL_2 && writer.level != EPS_LEVEL_3) {
        return STATUS_IO_FAILED;
    }
    // The default form's header lines end in a blank, the compact form's do not.
    const char* end = compact ? "\n" : " \n";
    if (text_printf(out, compact ? "%%!PS-Adobe-3.0 EPSF-3.0%s" : "%%!PS-Adobe-2.0 EPSF-1.2%s",
                    end) < 0) {
        return STATUS_IO_FAILED;
    }
    if (writer.title != nullptr &&
        text_printf(out, "%%%%Title: %s%s", comment_safe(writer.title).c_str(), end) < 0) {
        return STATUS_IO_FAILED;
    }
    if (writer.creator != nullptr &&
        text_printf(out, "%%%%Creator: %s%s", comment_safe(writer.creator).c_str(), end) < 0) {
        return STATUS_IO_FAILED;
    }
    writer.placeholder_position = -1;
    std::int64_t placeholder = 0;
    if (text_tell(out, &placeholder) != STATUS_OK) return STATUS_IO_FAILED;
    writer.box_in_header = false;
    bool known = writer.image_document && !text_can_seek(out);
    if (known) {
        // No going back: the image's box now, padded to the placeholder's
        // length, gives the bytes the patch would have made.
        double box[4];
        eps_image_box(writer, box);
        if (!box_line_fits(writer, box)) return STATUS_IO_FAILED;
        if (write_box_line(writer, out, box, compact) != STATUS_OK) return STATUS_IO_FAILED;
        if (!compact) {
            std::string blanks(PLACEHOLDER_LENGTH - box_line_length(box), ' ');
            if (text_printf(out, "%s\n%%%%EndComments \n", blanks.c_str()) < 0) {
                return STATUS_IO_FAILED;
            }
        }
        writer.box_in_header = true;
    }
    if (!compact) {
        if (!known && text_printf(out, PLACEHOLDER_AND_END) < 0) return STATUS_IO_FAILED;
    } else {
        std::string lines;
        if (!known) {
            std::string whole(PLACEHOLDER_LENGTH, ' ');
            std::string hires(HIRES_PLACEHOLDER_LENGTH, ' ');
            whole.replace(0, 14, "%%BoundingBox:");
            hires.replace(0, 19, "%%HiResBoundingBox:");
            lines = whole + "\n" + hires;
        }
        if (text_printf(out, "%s\n%%%%LanguageLevel: %d\n%%%%EndComments\n", lines.c_str(),
                        writer.level) < 0) {
            return STATUS_IO_FAILED;
        }
    }
    writer.placeholder_position = placeholder;
    writer.min_x = BBOX_START_MIN;
    writer.min_y = BBOX_START_MIN;
    writer.max_x = 0.0;
    writer.max_y = 0.0;
    if (text_printf(out, "%g %g translate%s", writer.origin_x, writer.origin_y, end) < 0) {
        return STATUS_IO_FAILED;
    }
    writer.translation_x = writer.origin_x;
    writer.translation_y = writer.origin_y;
    if (writer.orientation == 1 && text_printf(out, "90 rotate%s", end) < 0) {
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

void eps_extend_bbox(EpsWriter& writer, double x, double y) {
    DoubleRounding doubles;
    double page_x = settled(settled(x) + writer.translation_x);
    double page_y = settled(settled(y) + writer.translation_y);
    if (!std::isfinite(page_x) || !std::isfinite(page_y)) return;  // no box holds it
    if (writer.max_x < page_x) writer.max_x = page_x;
    if (writer.min_x > page_x) writer.min_x = page_x;
    if (writer.max_y < page_y) writer.max_y = page_y;
    if (writer.min_y > page_y) writer.min_y = page_y;
}

Status eps_end_image(EpsWriter& writer) {
    if (writer.level != EPS_LEVEL_HEX) return eps_end_compact_image(writer);
    return text_printf(writer.stream, "grestore ") < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

Status eps_show_page(EpsWriter& writer) {
    int written = writer.level != EPS_LEVEL_HEX
                      ? text_printf(writer.stream, "showpage\n%%%%Trailer\n%%%%EOF\n")
                      : text_printf(writer.stream, "\nshowpage\n");
    return written < 0 ? STATUS_IO_FAILED : STATUS_OK;
}

Status eps_finish(EpsWriter& writer) {
    DoubleRounding doubles;
    double box[4];
    final_box(writer, box);
    // A line that would run over the placeholder's end into the next line is refused.
    if (!box_line_fits(writer, box) || writer.placeholder_position < 0 ||
        text_status(writer.stream) != STATUS_OK) {
        return STATUS_IO_FAILED;
    }
    if (!writer.box_in_header) {
        // Over the placeholder, in place while the document is still in
        // memory: the box line, or the compact form's two lines (the first
        // padded to its placeholder's length, its line end kept).
        std::string lines;
        if (writer.level == EPS_LEVEL_HEX) {
            char line[BOX_LINE_ROOM];
            lines.assign(line, box_line_text(box, line));
        } else {
            lines = whole_box_line(box);
            lines.resize(PLACEHOLDER_LENGTH, ' ');
            lines += "\r\n" + hires_box_line(box);
        }
        if (text_patch(writer.stream, writer.placeholder_position, lines.data(), lines.size()) !=
            STATUS_OK) {
            return STATUS_IO_FAILED;
        }
    }
    // The final flush and the close report a full disk too.
    if (text_flush(writer.stream) != STATUS_OK) return STATUS_IO_FAILED;
    return text_close(writer.stream);
}

}  // namespace tavrel
