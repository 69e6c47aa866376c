// EPS writer: an Encapsulated PostScript (EPSF 1.2) document written in one
// pass, its bounding box patched into the header at the end; one raster image
// painted with colorimage or image; vector paths through one-letter procedures.
//
// The document, every line ended CR LF (the stream is a text stream):
//
//   %!PS-Adobe-2.0 EPSF-1.2 ␠
//   %%Title: <title> ␠               only with a title
//   %%Creator: <creator> ␠           only with a creator
//   %%BoundingBox:<33 blanks>        placeholder, 47 characters; eps_finish
//                                    writes "%%BoundingBox: %.2f %.2f %.2f %.2f"
//                                    over its start, the file keeps its length
//   %%EndComments ␠
//   %g %g translate ␠                origin_x origin_y
//   90 rotate ␠                      only with orientation 1
//   <content>
//   grestore ␠                       eps_end_image, no line end of its own
//   showpage                         eps_show_page writes "\nshowpage\n"
//
// Raster content (eps_begin_image, then eps_write_hex_row per row):
//
//   gsave ␠
//   %g %g scale ␠                    width height (points)
//   /hline %d string def ␠           bytes per row: columns x 3 (colour) or columns
//   %d %d 8 [ %d 0 0 %d 0 0 ] ␠      columns rows columns rows
//   { currentfile hline readhexstring pop } ␠
//   false 3 colorimage ␠             colour; "image " in grey
//   <hex>                            each row on new lines of at most 96
//                                    uppercase digits, no trailing blank
//
// The compact form (level 2 or 3), every line ended CR LF, no trailing blanks
// but the placeholders' padding:
//
//   %!PS-Adobe-3.0 EPSF-3.0
//   %%Title: <title>                 only with a title
//   %%Creator: <creator>             only with a creator
//   %%BoundingBox:<33 blanks>        placeholder, 47 characters: the box in
//                                    whole points, rounded outwards
//   %%HiResBoundingBox:<48 blanks>   placeholder, 67 characters: the box
//   %%LanguageLevel: <level>         each value %.9g
//   %%EndComments
//   %g %g translate                  origin_x origin_y
//   90 rotate                        only with orientation 1
//   <content>
//   grestore                         eps_end_image
//   showpage                         eps_show_page, then the trailer:
//   %%Trailer
//   %%EOF
//
// Its raster content (eps_begin_image, then eps_write_row per row): an image
// dictionary whose data are read through the decode filters (eps_filters.h).
//
//   gsave
//   %g %g scale                      width height (points)
//   /DeviceRGB setcolorspace         colour; /DeviceGray in grey; or, for
//                                    a colour image whose conversion looked
//                                    over its pixels first, /DeviceGray when
//                                    all are grey, or for at most 256 colours
//   [/Indexed /DeviceRGB <n - 1> <   the n colours in ascending order, hex,
//   <RRGGBB..., 32 a line>           one byte an index in the data
//   >] setcolorspace
//   2 dict begin
//   /source currentfile /ASCII85Decode filter def
//   <the coding>                     one of the four below
//   << /ImageType 1 /Width %d /Height %d /BitsPerComponent 8
//   /Decode [0 1 0 1 0 1] /ImageMatrix [%d 0 0 %d 0 0] /DataSource data >>
//   image                            (Decode [0 1] in grey, [0 255] indexed)
//   <ASCII85 lines, "~>">            the rows' bytes, coded
//   data flushfile source flushfile  both filters read to their ends
//   end
//
// The coding is chosen on the image's first bytes (up to 1 MiB, held until
// then), whichever of the level's two makes them smaller, the first where
// they tie:
//
//   /data source def                                level 2: ASCII85 alone
//   /data source /RunLengthDecode filter def        level 2: run-length
//   /data source /FlateDecode filter def            level 3: Flate
//   /data source << /Predictor 15 /Colors %d /BitsPerComponent 8 /Columns %d >>
//     /FlateDecode filter def                       level 3: Flate over the
//                                                   PNG predictors (one line)
//
// An image of no rows or no columns has no dictionary and no data: gsave,
// the scale, the colour space, then grestore.
//
// Title and creator are single comment lines: control bytes in them (C0 and
// DEL) are written as '?', so that no text can add lines to the header.
//
// Every operation returns a Status and stops at its first failed write. On a
// failed or closed stream every operation fails, also one that would write
// nothing. Numbers a PostScript reader cannot hold (NaN, infinities, and
// magnitudes beyond EPS_REAL_LIMIT, the real range of PostScript's
// single-precision reals) are refused, with
// nothing written and the box unchanged: origins and sizes by
// eps_begin_document and eps_begin_image, points by eps_moveto and
// eps_lineto, offsets and line widths by the object operations.
//
// A writer record is used by one thread at a time; records on different
// threads are independent (the vector column is per thread, see below).
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/base/file_system.h>
#include <tavrel/base/status.h>
#include <tavrel/text/text_stream.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

// The compact form's encoders, while its image data is written.
struct EpsImageData;

// The forms of the document (EpsWriter::level).
constexpr int EPS_LEVEL_HEX = 0;
constexpr int EPS_LEVEL_2 = 2;
constexpr int EPS_LEVEL_3 = 3;

struct EpsWriter {
    EpsWriter() = default;
    EpsWriter(const EpsWriter&) = delete;
    EpsWriter& operator=(const EpsWriter&) = delete;
    ~EpsWriter();  // releases the compact form's encoders, if any are held

    const char* file_name = nullptr;  // set by the caller before eps_open
    TextStream stream;                // open from eps_open until eps_finish
    FileIdentity file;                // what eps_open created (eps_output_file)
    const char* title = nullptr;      // absent: no title comment
    const char* creator = nullptr;    // absent: no creator comment
    double width = 0.0;               // placed image, points
    double height = 0.0;
    double origin_x = 0.0;  // page point the coordinate system is translated to
    double origin_y = 0.0;
    std::int16_t orientation = 0;  // 0 upright, 1 a quarter turn counter-clockwise
    // Set before eps_begin_document when the content is the one image placed
    // by eps_begin_image: its box (eps_image_box) is then the document's,
    // written over the placeholder by eps_finish, or at once in the header
    // when the output cannot go back (a pipe).
    bool image_document = false;
    bool box_in_header = false;  // set by eps_begin_document
    // Set by eps_begin_document once the placeholder is written; -1 before,
    // and eps_finish then fails: it has no line of its own to write over.
    std::int64_t placeholder_position = -1;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;  // box so far, page points
    double translation_x = 0.0, translation_y = 0.0;
    // The form, set before eps_begin_document: EPS_LEVEL_HEX (the EPSF-1.2
    // document above), or the compact EPSF-3.0 one (below) for PostScript
    // Level 2 (EPS_LEVEL_2: ASCII85 over run-length data) or Level 3
    // (EPS_LEVEL_3: ASCII85 over Flate data). eps_begin_document refuses
    // any other value.
    int level = EPS_LEVEL_HEX;
    EpsImageData* image_data = nullptr;  // between eps_begin_image and eps_end_image
};

// The box minima start here and the maxima at 0.
constexpr double BBOX_START_MIN = 260172.0;
// Characters of the placeholder line, without its line end.
constexpr int PLACEHOLDER_LENGTH = 47;
// The compact form's second placeholder, for %%HiResBoundingBox.
constexpr int HIRES_PLACEHOLDER_LENGTH = 67;
constexpr int HEX_LINE_DIGITS = 96;
// The largest magnitude a number written by the writer may have: PostScript
// reals are single precision (at most about 3.4028e38), and a larger one is
// a line no interpreter reads.
constexpr double EPS_REAL_LIMIT = 3.4e38;
// True for a number the writer writes: finite and within EPS_REAL_LIMIT.
inline bool eps_number_fits(double value) {
    return value >= -EPS_REAL_LIMIT && value <= EPS_REAL_LIMIT;
}

// Creates or empties file_name; STATUS_OPEN_FAILED when it cannot.
Status eps_open(EpsWriter& writer);
// What eps_open created: its identity, for a caller that removes a failed
// output only while its name still reaches it (unknown before an open, or
// after one that failed).
const FileIdentity& eps_output_file(const EpsWriter& writer);
// The system's error number of the writer's first failure (errno), or 0
// when there was none or it was not the system's.
int eps_error(const EpsWriter& writer);
// Closes the output without finishing it (after a failure); the result of
// the close, which is moot then, is STATUS_IO_FAILED when it failed.
Status eps_close(EpsWriter& writer);
// Writes the header lines up to the translation (and the rotation).
Status eps_begin_document(EpsWriter& writer);
// Grows the box to cover (x, y) plus the current translation.
void eps_extend_bbox(EpsWriter& writer, double x, double y);
// Writes "grestore "; in the compact form, ends the data first.
Status eps_end_image(EpsWriter& writer);
// Writes "\nshowpage\n"; in the compact form, "showpage" and the trailer.
Status eps_show_page(EpsWriter& writer);
// The box of a document that holds just the placed image (origin, width,
// height, orientation as set): the one function that gives it to the
// refusal check, the header and the patch.
void eps_image_box(const EpsWriter& writer, double box[4]);
// True when that box's line fits the placeholder, so that an image too
// large for it can be refused before anything is written.
bool eps_image_box_fits(const EpsWriter& writer);
// Writes the box line over the placeholder and closes the stream. Fails when
// the seek, the write, the final flush or the close fails, and when the box
// line would not fit the placeholder; the stream stays open on a failure
// before the close. A document that is not an image document needs the
// seek: on an output that cannot go back (a pipe, a FIFO) it fails here,
// since its box is known only now and its placeholder already written.
Status eps_finish(EpsWriter& writer);

// colour 1: rows of red, green, blue bytes and colorimage; 0: grey bytes and image.
// The stream is told how many bytes the rows will take (text_expect).
Status eps_begin_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows, int colour);
// Writes one row in the writer's form: eps_write_hex_row's lines, or the
// compact form's coded data.
Status eps_write_row(EpsWriter& writer, const std::uint8_t* bytes, std::int32_t pixel_count,
                     int colour);
// Writes one row as hex lines of at most HEX_LINE_DIGITS digits; fails on a
// writer of the compact form.
Status eps_write_hex_row(EpsWriter& writer, const std::uint8_t* bytes, std::int32_t pixel_count,
                         int colour);
// The bytes eps_write_hex_row writes for a row of `bytes` bytes: two digits a
// byte and CR LF a line.
std::int64_t eps_hex_text_size(std::int64_t bytes);
// The text eps_write_hex_row writes for `count` bytes, stored at out
// (eps_hex_text_size(count) bytes, which it returns the end of). It touches
// nothing else: any thread may call it.
char* eps_encode_hex(const std::uint8_t* bytes, std::int64_t count, char* out);

// Writes rows' text that eps_encode_hex made, as it stands, in the place
// eps_write_hex_row would have written those rows; fails on a writer of the
// compact form.
Status eps_write_hex_text(EpsWriter& writer, const char* text, std::size_t size);

// ---- Vector output --------------------------------------------------------
//
// Prolog (eps_define_procedures), nine lines, each with a trailing blank:
//   /n { newpath } bind def    /l { lineto } bind def    /m { moveto } bind def
//   /c { closepath } bind def
//   /r { setrgbcolor } bind def                                     colour 1
//   /r { .11 mul exch .59 mul add exch .30 mul add setgray } def    otherwise
//   /f { eofill } bind def     /s { stroke } bind def
//   /w { setlinewidth } bind def    /x { translate } bind def
//
// Counted commands ("n ", "%.2f %.2f m ", "%.2f %.2f l ", "c ", "f ",
// "%.3g %.3g %.3g r ", "%s ") advance the output column; a line is ended
// once the column exceeds WRAP_COLUMN. Comments and objects stand on lines
// of their own.
//
// The column is one per thread, shared by every record that thread writes:
// a program on one thread has one column for all its documents (vector
// output to two documents in turn wraps each by the characters counted for
// both), and documents written on different threads never race.

constexpr int WRAP_COLUMN = 80;
// Longest procedure name a VectorObject holds.
constexpr std::size_t PROCEDURE_NAME_MAX = 7;

struct RgbColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

struct VectorObject {
    // Name of the caller's path procedure; the drawing operations refuse
    // (STATUS_IO_FAILED, nothing written) a name without a terminator
    // within its 8 bytes. vector_object_set_procedure truncates to 7.
    char procedure[PROCEDURE_NAME_MAX + 1] = {};
    std::int16_t stroke = 0;
    std::int16_t fill = 0;
    std::int16_t visible = 0;
    double line_width = 0.0;
    double offset_x = 0.0;
    double offset_y = 0.0;
    RgbColour stroke_colour;
    RgbColour paint_colour;
    RgbColour fill_colour;
};

// Copies at most PROCEDURE_NAME_MAX characters of name; returns 0, or
// STATUS_IO_FAILED when the name was longer and has been truncated.
Status vector_object_set_procedure(VectorObject& object, const char* name);

// The calling thread's output column (0 at the thread's start, 1 at a line's start).
std::int16_t eps_column();

Status eps_define_procedures(EpsWriter& writer, std::int16_t colour);
Status eps_break_line(EpsWriter& writer);
Status eps_advance_columns(EpsWriter& writer, std::int16_t count);
Status eps_newpath(EpsWriter& writer);
Status eps_moveto(EpsWriter& writer, double x, double y);
Status eps_lineto(EpsWriter& writer, double x, double y);
Status eps_closepath(EpsWriter& writer);
Status eps_fill(EpsWriter& writer);
Status eps_set_colour(EpsWriter& writer, RgbColour rgb);
Status eps_comment(EpsWriter& writer, const char* text);
Status eps_token(EpsWriter& writer, const char* text);
Status eps_draw_placed_object(EpsWriter& writer, const VectorObject& object);
Status eps_draw_coloured_object(EpsWriter& writer, const VectorObject& object);
// Ends a vector document's content: ends an unfinished line of commands, then
// writes "showpage" and a line end (in the compact form, the trailer too).
// Vector content opens no gsave, so it is closed without eps_end_image's
// "grestore "; eps_finish follows.
Status eps_end_vector_document(EpsWriter& writer);

}  // namespace tavrel
#pragma pop_macro("Status")
