// The EPS writer: the document frame, the box patch, the raster section,
// write faults, and the vector interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/eps/eps_writer.h>

#include "test_support.h"

using namespace tavrel;

// A writer owns its stream's buffer and sink: a copy would release them twice.
static_assert(!std::is_copy_constructible_v<EpsWriter> && !std::is_copy_assignable_v<EpsWriter>);
static_assert(!std::is_copy_constructible_v<TextStream> && !std::is_copy_assignable_v<TextStream>);

namespace {

// A writer on an in-memory sink, as the converter fills it for photo.eps.
struct MemoryDocument {
    MemorySink memory;
    EpsWriter writer;
    explicit MemoryDocument(const char* title = "photo.eps",
                            const char* creator = "tavrel from Morvane Inc.") {
        EXPECT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.title = title;
        writer.creator = creator;
        writer.origin_x = 72;
        writer.origin_y = 72;
        writer.width = 468;
        writer.height = 243.75;
    }
    ~MemoryDocument() { (void)text_close(writer.stream); }
    std::string bytes() {
        if (writer.stream.open) (void)text_flush(writer.stream);
        return memory.bytes;
    }
};

const std::uint8_t PHOTO_ROWS[2][9] = {{255, 0, 0, 0, 255, 0, 0, 0, 255},
                                       {255, 255, 255, 128, 128, 128, 0, 0, 0}};

// The whole photo.eps sequence; returns the index of the first operation that
// failed (7 when none did) and its status.
std::pair<int, Status> write_photo(EpsWriter& writer) {
    Status status = eps_begin_document(writer);
    if (status != STATUS_OK) return {0, status};
    if ((status = eps_begin_image(writer, 3, 2, 1)) != STATUS_OK) return {1, status};
    if ((status = eps_write_hex_row(writer, PHOTO_ROWS[0], 3, 1)) != STATUS_OK) return {2, status};
    if ((status = eps_write_hex_row(writer, PHOTO_ROWS[1], 3, 1)) != STATUS_OK) return {3, status};
    if ((status = eps_end_image(writer)) != STATUS_OK) return {4, status};
    if ((status = eps_show_page(writer)) != STATUS_OK) return {5, status};
    if ((status = eps_finish(writer)) != STATUS_OK) return {6, status};
    return {7, STATUS_OK};
}

std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

}  // namespace

TEST(EpsDocument, PhotoWorkedExampleByteForByte) {
    TempDir dir;
    std::string path = dir.file("photo.eps");
    EpsWriter writer;
    writer.file_name = path.c_str();
    ASSERT_EQ(eps_open(writer), STATUS_OK);
    writer.title = "photo.eps";
    writer.creator = "tavrel from Morvane Inc.";
    writer.origin_x = 72;
    writer.origin_y = 72;
    writer.width = 468;
    writer.height = 243.75;
    EXPECT_EQ(write_photo(writer).first, 7);
    EXPECT_EQ(writer.placeholder_position, 85);
    std::string golden = read_file(TAVREL_SOURCE_DIR "/tests/golden/photo.eps");
    ASSERT_EQ(golden.size(), 365u);
    EXPECT_EQ(read_file(path), golden);
}

TEST(EpsDocument, HeaderWithoutTitleOrCreatorAndUntouchedBox) {
    MemoryDocument doc(nullptr, nullptr);
    ASSERT_EQ(eps_begin_document(doc.writer), STATUS_OK);
    EXPECT_EQ(doc.writer.placeholder_position, 26);
    std::size_t before = doc.bytes().size();
    ASSERT_EQ(eps_finish(doc.writer), STATUS_OK);
    EXPECT_EQ(doc.memory.bytes.size(), before);  // patched in place
    EXPECT_EQ(doc.memory.bytes,
              crlf({"%!PS-Adobe-2.0 EPSF-1.2 ", "%%BoundingBox: 260172.00 260172.00 0.00 0.00   ",
                    "%%EndComments ", "72 72 translate "}));
}

TEST(EpsDocument, BoxValues) {
    {  // the maxima stay at their start
        MemoryDocument doc;
        doc.writer.origin_x = 0;
        doc.writer.origin_y = 0;
        EXPECT_EQ(eps_begin_document(doc.writer), STATUS_OK);
        eps_extend_bbox(doc.writer, -10, -20);
        ASSERT_EQ(eps_finish(doc.writer), STATUS_OK);
        EXPECT_NE(doc.memory.bytes.find("%%BoundingBox: -10.00 -20.00 0.00 0.00" +
                                        std::string(9, ' ') + "\r\n"),
                  std::string::npos);
        EXPECT_NE(doc.memory.bytes.find("\r\n0 0 translate \r\n"), std::string::npos);
    }
    {  // a quarter turn: the content area's extent, whatever was tracked
        MemoryDocument doc;
        doc.writer.orientation = 1;
        EXPECT_EQ(eps_begin_document(doc.writer), STATUS_OK);
        eps_extend_bbox(doc.writer, 5000, 5000);
        ASSERT_EQ(eps_finish(doc.writer), STATUS_OK);
        EXPECT_NE(doc.memory.bytes.find("%%BoundingBox: -171.75 72.00 72.00 540.00"),
                  std::string::npos);
        EXPECT_NE(doc.memory.bytes.find("72 72 translate \r\n90 rotate \r\n"), std::string::npos);
    }
}

TEST(EpsDocument, BoxLineLongerThanPlaceholderIsRefused) {
    MemoryDocument doc;
    EXPECT_EQ(eps_begin_document(doc.writer), STATUS_OK);
    eps_extend_bbox(doc.writer, -1e6, -1e6);  // -999928.00 twice: 14 + 4 + 10 + 10 + 4 + 4 > 47
    eps_extend_bbox(doc.writer, 1e6, 1e6);
    std::string before = doc.bytes();
    EXPECT_EQ(eps_finish(doc.writer), STATUS_IO_FAILED);
    EXPECT_TRUE(doc.writer.stream.open);  // left for the caller to close
    EXPECT_EQ(doc.bytes(), before);
}

TEST(EpsDocument, CommentTextsCannotAddLines) {
    MemoryDocument doc("evil\r\n%%EndComments\x01\x7f", "");
    EXPECT_EQ(eps_begin_document(doc.writer), STATUS_OK);
    std::string bytes = doc.bytes();
    EXPECT_NE(bytes.find("%%Title: evil??%%EndComments?? \r\n%%Creator:  \r\n"), std::string::npos);
}

TEST(EpsRaster, HexLines) {
    struct Case {
        int pixels;
        std::vector<std::size_t> line_lengths;
    };
    for (const Case& c : {Case{16, {96}}, Case{20, {96, 24}}, Case{3, {18}}, Case{0, {}},
                          Case{21845, std::vector<std::size_t>(1365, 96)}}) {
        MemoryDocument doc;
        std::vector<std::uint8_t> row(static_cast<std::size_t>(c.pixels) * 3, 0xAB);
        ASSERT_EQ(eps_write_hex_row(doc.writer, row.data(), c.pixels, 1), STATUS_OK);
        std::string bytes = doc.bytes();
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), eps_hex_text_size(c.pixels * 3));
        std::vector<std::size_t> lengths;
        for (std::size_t start = 0; start < bytes.size();) {
            std::size_t end = bytes.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            lengths.push_back(end - start);
            start = end + 2;
        }
        if (c.pixels == 21845) lengths.pop_back();  // 65535 bytes: 1365 full lines and 30 digits
        EXPECT_EQ(lengths, c.line_lengths) << c.pixels << " pixels";
    }
    MemoryDocument doc;
    const std::uint8_t bytes[3] = {10, 171, 255};
    EXPECT_EQ(eps_write_hex_row(doc.writer, bytes, 3, 0), STATUS_OK);
    EXPECT_EQ(doc.bytes(), "0AABFF\r\n");
}

// Every byte value at every place of a line (the wide paths convert a line in
// pieces), then a short last line.
TEST(EpsRaster, EveryByteValueInEveryPlace) {
    std::vector<std::uint8_t> row(256 * 48 + 25);
    for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<std::uint8_t>(i % 48 + i / 48);  // line L, place p: p + L
    }
    std::string want = plain_hex(row);
    MemoryDocument doc;
    ASSERT_EQ(eps_write_hex_row(doc.writer, row.data(), static_cast<std::int32_t>(row.size()), 0),
              STATUS_OK);
    EXPECT_EQ(doc.bytes(), want);
}

// Every row length up to three lines and a bit, in colour (3 bytes a pixel)
// and grey: every length of the short last line, over each wide path's tail.
TEST(EpsRaster, EveryRowLengthAgainstAPlainEncoding) {
    for (int colour : {0, 1}) {
        for (int pixels = 0; pixels <= (colour == 1 ? 70 : 200); ++pixels) {
            std::size_t size = static_cast<std::size_t>(pixels) * (colour == 1 ? 3 : 1);
            std::vector<std::uint8_t> row(size);
            for (std::size_t i = 0; i < size; ++i) {
                row[i] = static_cast<std::uint8_t>(i * 151 + static_cast<std::size_t>(pixels));
            }
            MemoryDocument doc;
            ASSERT_EQ(eps_write_hex_row(doc.writer, row.data(), pixels, colour), STATUS_OK);
            ASSERT_EQ(doc.bytes(), plain_hex(row)) << pixels << " pixels, colour " << colour;
        }
    }
}

// A row whose lines meet the end of the stream's buffer: for every free room
// from none to three lines and a byte, a one-line and a three-line row come
// out as the padding before them and their plain hex encoding.
TEST(EpsRaster, RowsAtTheEdgeOfTheBuffer) {
    constexpr std::size_t LINE = HEX_LINE_DIGITS + 2;
    std::vector<std::uint8_t> one_line(48), three_lines(120);
    for (std::size_t i = 0; i < three_lines.size(); ++i) {
        three_lines[i] = static_cast<std::uint8_t>(i * 37 + 5);
        if (i < one_line.size()) one_line[i] = static_cast<std::uint8_t>(255 - i);
    }
    const std::string padding(TEXT_BUFFER_SIZE, '.');
    for (std::size_t room = 0; room <= 3 * LINE + 1; ++room) {
        for (const std::vector<std::uint8_t>* row : {&one_line, &three_lines}) {
            MemoryDocument doc;
            std::size_t pad = TEXT_BUFFER_SIZE - room;
            ASSERT_EQ(text_write_block(doc.writer.stream, padding.data(), pad), STATUS_OK);
            ASSERT_EQ(eps_write_hex_row(doc.writer, row->data(),
                                        static_cast<std::int32_t>(row->size()), 0),
                      STATUS_OK)
                << room << " bytes free, " << row->size() << " bytes";
            std::string bytes = doc.bytes();
            ASSERT_TRUE(bytes.size() > pad && bytes.compare(0, pad, padding, 0, pad) == 0 &&
                        bytes.substr(pad) == plain_hex(*row))
                << room << " bytes free, " << row->size() << " bytes";
        }
    }
}

// No columns: a string of no bytes and rows of nothing, no failure.
TEST(EpsRaster, NoColumns) {
    MemoryDocument doc;
    ASSERT_EQ(eps_begin_document(doc.writer), STATUS_OK);
    ASSERT_EQ(eps_begin_image(doc.writer, 0, 5, 1), STATUS_OK);
    for (int row = 0; row < 5; ++row) {
        ASSERT_EQ(eps_write_hex_row(doc.writer, PHOTO_ROWS[0], 0, 1), STATUS_OK);
    }
    EXPECT_NE(doc.bytes().find("/hline 0 string def \r\n0 5 8 [ 0 0 0 5 0 0 ] \r\n"),
              std::string::npos);
    EXPECT_EQ(doc.bytes().substr(doc.bytes().size() - 21), "false 3 colorimage \r\n");
}

TEST(EpsRaster, GreyPrologue) {
    MemoryDocument doc;
    ASSERT_EQ(eps_begin_image(doc.writer, 5, 4, 0), STATUS_OK);
    EXPECT_EQ(doc.bytes(),
              crlf({"gsave ", "468 243.75 scale ", "/hline 5 string def ", "5 4 8 [ 5 0 0 4 0 0 ] ",
                    "{ currentfile hline readhexstring pop } ", "image "}));
}

// The k-th write call fails: the operation holding it returns 2, every
// operation before it succeeded, and nothing after it reaches the sink.
TEST(EpsFaults, EachOperationFailsAtItsFirstFailedWrite) {
    // Write calls per operation of write_photo (document with title and creator).
    const int writes[7] = {5, 6, 1, 1, 1, 1, 1};
    std::string unpatched =
        read_file(TAVREL_SOURCE_DIR "/tests/golden/photo.eps")
            .replace(85, PLACEHOLDER_LENGTH, "%%BoundingBox:" + std::string(33, ' '));
    int k = 1;
    std::size_t delivered = 0;
    for (int op = 0; op < 7; ++op) {
        for (int i = 0; i < writes[op]; ++i, ++k) {
            MemoryDocument doc;
            doc.writer.stream.flush_each_write = true;  // the k-th call is the k-th sink write
            doc.memory.fail_at_sink_write = k;
            std::pair<int, Status> result = write_photo(doc.writer);
            EXPECT_EQ(result.first, op) << "write " << k;
            EXPECT_EQ(result.second, STATUS_IO_FAILED) << "write " << k;
            EXPECT_EQ(text_flush(doc.writer.stream), STATUS_IO_FAILED);
            // Nothing after the failed write reached the sink; everything
            // before it did, in order: the document up to there.
            EXPECT_EQ(doc.memory.sink_writes, k) << "write " << k;
            if (k > 1) {
                EXPECT_GT(doc.memory.bytes.size(), delivered) << "write " << k;
            }
            if (op == 6) {
                EXPECT_EQ(doc.memory.bytes, unpatched) << "write " << k;
            } else {
                EXPECT_EQ(unpatched.compare(0, doc.memory.bytes.size(), doc.memory.bytes), 0)
                    << "write " << k;
            }
            delivered = doc.memory.bytes.size();
        }
    }
    MemoryDocument doc;
    doc.writer.stream.flush_each_write = true;
    doc.memory.fail_at_sink_write = k;
    EXPECT_EQ(write_photo(doc.writer).first, 7);
}

TEST(EpsFaults, FinishReportsAFullDiskAtFlushOrClose) {
    // A document whole in the buffer gets its box there and leaves in one
    // write, the same bytes; one flushed along the way gets the box through
    // a seek and a last write. That last write fails in each.
    MemoryDocument whole;
    ASSERT_EQ(write_photo(whole.writer).first, 7);
    EXPECT_EQ(whole.memory.sink_writes, 1);
    MemoryDocument flushed;
    flushed.writer.stream.flush_each_write = true;
    ASSERT_EQ(write_photo(flushed.writer).first, 7);
    EXPECT_GT(flushed.memory.sink_writes, 2);
    EXPECT_TRUE(flushed.memory.bytes == whole.memory.bytes);
    for (bool flush_each_write : {false, true}) {
        MemoryDocument doc;
        doc.writer.stream.flush_each_write = flush_each_write;
        doc.memory.fail_at_sink_write = flush_each_write ? flushed.memory.sink_writes : 1;
        EXPECT_EQ(write_photo(doc.writer), std::make_pair(6, STATUS_IO_FAILED)) << flush_each_write;
    }
    {
        MemoryDocument doc;
        doc.memory.fail_close = true;
        EXPECT_EQ(write_photo(doc.writer), std::make_pair(6, STATUS_IO_FAILED));
        EXPECT_FALSE(doc.writer.stream.open);
    }
}

// Every write of every operation fails in turn: the operation reports it,
// and nothing after the failed write reaches the sink.
TEST(EpsFaults, EveryOperationReportsEachOfItsFailedWrites) {
    VectorObject object;
    ASSERT_EQ(vector_object_set_procedure(object, "BOX"), STATUS_OK);
    object.fill = object.stroke = object.visible = 1;
    const std::uint8_t row[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        Status (*operation)(EpsWriter&, const VectorObject&, const std::uint8_t*);
    };
    const Case cases[] = {
        {"begin document", [](EpsWriter& w, const VectorObject&,
                              const std::uint8_t*) { return eps_begin_document(w); }},
        {"begin image", [](EpsWriter& w, const VectorObject&,
                           const std::uint8_t*) { return eps_begin_image(w, 2, 1, 1); }},
        {"hex row", [](EpsWriter& w, const VectorObject&,
                       const std::uint8_t* r) { return eps_write_hex_row(w, r, 2, 1); }},
        {"end image",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_end_image(w); }},
        {"show page",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_show_page(w); }},
        {"procedures", [](EpsWriter& w, const VectorObject&,
                          const std::uint8_t*) { return eps_define_procedures(w, 1); }},
        {"break line",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_break_line(w); }},
        {"advance to a wrap", [](EpsWriter& w, const VectorObject&,
                                 const std::uint8_t*) { return eps_advance_columns(w, 100); }},
        {"newpath",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_newpath(w); }},
        {"moveto", [](EpsWriter& w, const VectorObject&,
                      const std::uint8_t*) { return eps_moveto(w, 1, 2); }},
        {"lineto", [](EpsWriter& w, const VectorObject&,
                      const std::uint8_t*) { return eps_lineto(w, 1, 2); }},
        {"closepath",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_closepath(w); }},
        {"fill",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) { return eps_fill(w); }},
        {"colour",
         [](EpsWriter& w, const VectorObject&, const std::uint8_t*) {
             return eps_set_colour(w, {1, 2, 3});
         }},
        {"comment", [](EpsWriter& w, const VectorObject&,
                       const std::uint8_t*) { return eps_comment(w, "note"); }},
        {"token", [](EpsWriter& w, const VectorObject&,
                     const std::uint8_t*) { return eps_token(w, "gsave"); }},
        {"placed object", [](EpsWriter& w, const VectorObject& o,
                             const std::uint8_t*) { return eps_draw_placed_object(w, o); }},
        {"coloured object", [](EpsWriter& w, const VectorObject& o,
                               const std::uint8_t*) { return eps_draw_coloured_object(w, o); }},
        {"end vector document", [](EpsWriter& w, const VectorObject&,
                                   const std::uint8_t*) { return eps_end_vector_document(w); }},
    };
    for (const Case& c : cases) {
        // Each from the middle of a line, so that the operations that first
        // end a line write that too.
        auto prepare = [](MemoryDocument& doc) {
            doc.writer.stream.flush_each_write = true;  // one sink write per write call
            EXPECT_EQ(eps_break_line(doc.writer), STATUS_OK);
            EXPECT_EQ(eps_newpath(doc.writer), STATUS_OK);
        };
        MemoryDocument clean;
        prepare(clean);
        long before = clean.memory.sink_writes;
        ASSERT_EQ(c.operation(clean.writer, object, row), STATUS_OK) << c.what;
        long writes = clean.memory.sink_writes - before;
        ASSERT_GT(writes, 0) << c.what;
        for (long k = 1; k <= writes; ++k) {
            MemoryDocument doc;
            prepare(doc);
            doc.memory.fail_at_sink_write = doc.memory.sink_writes + k;
            EXPECT_EQ(c.operation(doc.writer, object, row), STATUS_IO_FAILED)
                << c.what << ", write " << k;
            EXPECT_EQ(doc.memory.sink_writes, before + k) << c.what << ", write " << k;
        }
        // Once the stream has failed, the operation fails too and writes nothing.
        MemoryDocument failed;
        prepare(failed);
        failed.memory.fail_at_sink_write = failed.memory.sink_writes + 1;
        ASSERT_NE(eps_token(failed.writer, "x"), STATUS_OK);
        long failed_writes = failed.memory.sink_writes;
        EXPECT_EQ(c.operation(failed.writer, object, row), STATUS_IO_FAILED) << c.what;
        EXPECT_EQ(failed.memory.sink_writes, failed_writes) << c.what;
    }
}

// Operations that would write nothing fail on a failed stream as well: a
// caller testing each status never sees a success after a failure.
TEST(EpsFaults, OperationsThatWriteNothingFailOnAFailedStream) {
    VectorObject hidden;
    ASSERT_EQ(vector_object_set_procedure(hidden, "BOX"), STATUS_OK);
    MemoryDocument doc;
    doc.writer.stream.flush_each_write = true;
    doc.memory.fail_at_sink_write = doc.memory.sink_writes + 1;
    ASSERT_EQ(eps_begin_document(doc.writer), STATUS_IO_FAILED);
    EXPECT_EQ(eps_draw_placed_object(doc.writer, hidden), STATUS_IO_FAILED);  // visible 0
    EXPECT_EQ(eps_write_hex_row(doc.writer, PHOTO_ROWS[0], 0, 1), STATUS_IO_FAILED);
    EXPECT_EQ(eps_advance_columns(doc.writer, 0), STATUS_IO_FAILED);
    EXPECT_EQ(eps_finish(doc.writer), STATUS_IO_FAILED);

    // A full disk: the first failed write ends the sequence, every later
    // operation fails, and nothing reports success after it.
    if (access("/dev/full", W_OK) == 0) {
        EpsWriter writer;
        writer.file_name = "/dev/full";
        writer.origin_x = writer.origin_y = 72;
        writer.width = writer.height = 100;
        ASSERT_EQ(eps_open(writer), STATUS_OK);
        bool failed = false;
        auto step = [&](Status status) {
            if (failed) {
                EXPECT_EQ(status, STATUS_IO_FAILED);
            }
            failed = failed || status != STATUS_OK;
        };
        step(eps_begin_document(writer));
        step(eps_begin_image(writer, 1000, 1000, 1));
        std::vector<std::uint8_t> row(3000, 0x5A);
        for (int r = 0; r < 1000; ++r) step(eps_write_hex_row(writer, row.data(), 1000, 1));
        EXPECT_TRUE(failed);
        EXPECT_EQ(writer.stream.error, ENOSPC);
        step(eps_end_image(writer));
        step(eps_finish(writer));
        (void)text_close(writer.stream);
    }
}

// Numbers a PostScript reader cannot hold (not finite, or beyond its reals'
// range of about 3.4e38) never reach the document: each operation that
// writes or places one refuses it, writes nothing and leaves the box as it was.
TEST(EpsFaults, NumbersAReaderCannotHoldAreRefused) {
    const double bad[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 3.41e38, -3.41e38};
    for (double value : bad) {
        struct Case {
            const char* what;
            std::function<Status(EpsWriter&)> operation;
        };
        VectorObject object;
        ASSERT_EQ(vector_object_set_procedure(object, "P"), STATUS_OK);
        object.visible = object.stroke = 1;
        const Case cases[] = {
            {"moveto x", [&](EpsWriter& w) { return eps_moveto(w, value, 1); }},
            {"moveto y", [&](EpsWriter& w) { return eps_moveto(w, 1, value); }},
            {"lineto x", [&](EpsWriter& w) { return eps_lineto(w, value, 1); }},
            {"lineto y", [&](EpsWriter& w) { return eps_lineto(w, 1, value); }},
            {"placed offset x",
             [&](EpsWriter& w) {
                 VectorObject o = object;
                 o.offset_x = value;
                 return eps_draw_placed_object(w, o);
             }},
            {"placed offset y, hidden",
             [&](EpsWriter& w) {
                 VectorObject o = object;
                 o.offset_y = value;
                 o.visible = 0;
                 return eps_draw_placed_object(w, o);
             }},
            {"placed line width",
             [&](EpsWriter& w) {
                 VectorObject o = object;
                 o.line_width = value;
                 return eps_draw_placed_object(w, o);
             }},
            {"coloured line width",
             [&](EpsWriter& w) {
                 VectorObject o = object;
                 o.line_width = value;
                 return eps_draw_coloured_object(w, o);
             }},
            {"image width",
             [&](EpsWriter& w) {
                 w.width = value;
                 return eps_begin_image(w, 3, 2, 1);
             }},
            {"image height",
             [&](EpsWriter& w) {
                 w.height = value;
                 return eps_begin_image(w, 3, 2, 1);
             }},
            {"finish after a height changed",
             [&](EpsWriter& w) {
                 w.orientation = 1;
                 w.height = value;
                 return eps_finish(w);
             }},
        };
        for (const Case& c : cases) {
            MemoryDocument doc;
            ASSERT_EQ(eps_begin_document(doc.writer), STATUS_OK);
            ASSERT_EQ(eps_moveto(doc.writer, 10, 20), STATUS_OK);
            std::string before = doc.bytes();
            double box[4] = {doc.writer.min_x, doc.writer.min_y, doc.writer.max_x,
                             doc.writer.max_y};
            EXPECT_EQ(c.operation(doc.writer), STATUS_IO_FAILED) << c.what << " " << value;
            EXPECT_EQ(doc.bytes(), before) << c.what << " " << value;
            EXPECT_TRUE(doc.writer.min_x == box[0] && doc.writer.min_y == box[1] &&
                        doc.writer.max_x == box[2] && doc.writer.max_y == box[3])
                << c.what << " " << value;
        }
        for (int field = 0; field < 4; ++field) {  // origins and sizes of the header
            MemoryDocument doc;
            double* fields[4] = {&doc.writer.origin_x, &doc.writer.origin_y, &doc.writer.width,
                                 &doc.writer.height};
            *fields[field] = value;
            EXPECT_EQ(eps_begin_document(doc.writer), STATUS_IO_FAILED) << field << " " << value;
            EXPECT_EQ(doc.bytes(), "") << field;
        }
        if (!std::isfinite(value)) {  // no box holds it
            MemoryDocument doc;
            doc.writer.translation_x = doc.writer.translation_y = 0;
            eps_extend_bbox(doc.writer, value, 5);
            EXPECT_EQ(doc.writer.max_x, 0.0);
            EXPECT_EQ(doc.writer.max_y, 0.0);
        }
    }
    // The limit itself is written: 39 digits and two decimals.
    MemoryDocument doc;
    ASSERT_EQ(eps_moveto(doc.writer, -EPS_REAL_LIMIT, 1), STATUS_OK);
    EXPECT_EQ(doc.bytes(), "-34" + std::string(37, '0') + ".00 1.00 m \r\n");  // a line of its own
}

// ---- Vector output --------------------------------------------------------

namespace {

// A vector document on memory, column set to the start of a line.
struct VectorDocument : MemoryDocument {
    VectorDocument() {
        EXPECT_EQ(eps_break_line(writer), STATUS_OK);
        EXPECT_EQ(text_flush(writer.stream), STATUS_OK);
        memory.bytes.clear();
        memory.position = 0;
    }
};

}  // namespace

TEST(EpsVector, Prologs) {
    const char* common[] = {"/n { newpath } bind def ", "/l { lineto } bind def ",
                            "/m { moveto } bind def ", "/c { closepath } bind def "};
    const char* tail[] = {"/f { eofill } bind def ", "/s { stroke } bind def ",
                          "/w { setlinewidth } bind def ", "/x { translate } bind def "};
    for (std::int16_t colour : {std::int16_t{1}, std::int16_t{0}, std::int16_t{2}}) {
        MemoryDocument doc;
        ASSERT_EQ(eps_define_procedures(doc.writer, colour), STATUS_OK);
        std::vector<std::string> lines(std::begin(common), std::end(common));
        lines.push_back(colour == 1
                            ? "/r { setrgbcolor } bind def "
                            : "/r { .11 mul exch .59 mul add exch .30 mul add setgray } def ");
        lines.insert(lines.end(), std::begin(tail), std::end(tail));
        EXPECT_EQ(doc.bytes(), crlf(lines)) << colour;
        EXPECT_EQ(eps_column(), 1);
    }
}

TEST(EpsVector, LineWrap) {
    {  // five 16-character lines make exactly 80 characters
        VectorDocument doc;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(eps_lineto(doc.writer, 100, 200), STATUS_OK);
        std::string line(5 * 16, ' ');
        for (std::size_t i = 0; i < 5; ++i) line.replace(i * 16, 16, "100.00 200.00 l ");
        EXPECT_EQ(doc.bytes(), line + "\r\n100.00 200.00 l ");
        EXPECT_EQ(eps_column(), 17);
    }
    {  // 12-character moves: the line ends after the seventh, at 84
        VectorDocument doc;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(eps_moveto(doc.writer, 1, 2), STATUS_OK);
        EXPECT_EQ(eps_column(), 73);
        EXPECT_EQ(eps_moveto(doc.writer, 1, 2), STATUS_OK);
        std::string line;
        for (int i = 0; i < 7; ++i) line += "1.00 2.00 m ";
        EXPECT_EQ(doc.bytes(), line + "\r\n");
    }
    {  // "n " at column 80 ends the line at 82
        VectorDocument doc;
        EXPECT_EQ(eps_advance_columns(doc.writer, 79), STATUS_OK);
        EXPECT_EQ(eps_newpath(doc.writer), STATUS_OK);
        EXPECT_EQ(doc.bytes(), "n \r\n");
        EXPECT_EQ(eps_column(), 1);
    }
    {  // a token's line feed counts one character and does not restart the column
        VectorDocument doc;
        EXPECT_EQ(eps_token(doc.writer, "a\nb"), STATUS_OK);
        EXPECT_EQ(eps_column(), 5);
        EXPECT_EQ(doc.bytes(), "a\r\nb ");
    }
}

TEST(EpsVector, ColoursAndComments) {
    struct Case {
        RgbColour colour;
        const char* text;
    };
    for (const Case& c :
         {Case{{0, 0, 0}, "0 0 0 r "}, Case{{255, 255, 255}, "1 1 1 r "},
          Case{{255, 128, 0}, "1 0.502 0 r "}, Case{{51, 1, 0}, "0.2 0.00392 0 r "}}) {
        VectorDocument doc;
        EXPECT_EQ(eps_set_colour(doc.writer, c.colour), STATUS_OK);
        EXPECT_EQ(doc.bytes(), c.text);
        EXPECT_EQ(eps_column(), 1 + static_cast<int>(std::string(c.text).size()));
    }
    VectorDocument doc;
    EXPECT_EQ(eps_comment(doc.writer, "start"), STATUS_OK);  // at a line's start: just the comment
    EXPECT_EQ(eps_newpath(doc.writer), STATUS_OK);
    EXPECT_EQ(eps_comment(doc.writer, "%inside"),
              STATUS_OK);  // within a line: the line is ended first
    EXPECT_EQ(eps_fill(doc.writer), STATUS_OK);
    EXPECT_EQ(doc.bytes(), "%start\r\nn \r\n%%inside\r\nf ");
}

TEST(EpsVector, Objects) {
    VectorObject object;
    ASSERT_EQ(vector_object_set_procedure(object, "P1"), STATUS_OK);
    object.fill = 1;
    object.stroke = 1;
    object.visible = 1;
    object.line_width = 1.5;
    object.offset_x = 10;
    object.offset_y = 20;
    {
        VectorDocument doc;
        EXPECT_EQ(eps_draw_placed_object(doc.writer, object), STATUS_OK);
        EXPECT_EQ(doc.bytes(), "10.00 20.00 x 0 0 0 r P1 f 1.50 w P1 s -10.00 -20.00 x \r\n");
    }
    {  // in the middle of a line, invisible: nothing at all
        VectorDocument doc;
        EXPECT_EQ(eps_closepath(doc.writer), STATUS_OK);
        object.visible = 0;
        EXPECT_EQ(eps_draw_placed_object(doc.writer, object), STATUS_OK);
        EXPECT_EQ(doc.bytes(), "c ");
        EXPECT_EQ(eps_column(), 3);
    }
    {  // a zero offset is 0.00 both times; no fill, no stroke still translates
        VectorDocument doc;
        VectorObject bare;
        EXPECT_EQ(vector_object_set_procedure(bare, "B"), STATUS_OK);
        bare.visible = 1;
        EXPECT_EQ(eps_draw_placed_object(doc.writer, bare), STATUS_OK);
        EXPECT_EQ(doc.bytes(), "0.00 0.00 x 0 0 0 r 0.00 0.00 x \r\n");
    }
    {  // painted in place, whatever visible says
        VectorDocument doc;
        VectorObject q;
        EXPECT_EQ(vector_object_set_procedure(q, "Q"), STATUS_OK);
        q.fill = 1;
        q.stroke = 1;
        q.line_width = 0.5;
        q.fill_colour = {255, 0, 0};
        q.stroke_colour = {0, 0, 255};
        EXPECT_EQ(eps_draw_coloured_object(doc.writer, q), STATUS_OK);
        q.fill = q.stroke = 0;
        EXPECT_EQ(eps_newpath(doc.writer), STATUS_OK);
        EXPECT_EQ(eps_draw_coloured_object(doc.writer, q),
                  STATUS_OK);  // ends "n " and adds an empty line
        EXPECT_EQ(doc.bytes(), "1 0 0 r Q f 0 0 1 r 0.50 w Q s \r\nn \r\n\r\n");
    }
}

TEST(EpsVector, ProcedureNamesNeverOverrunTheRecord) {
    VectorObject object;
    EXPECT_EQ(vector_object_set_procedure(object, "TOOLONGNAME"), STATUS_IO_FAILED);
    EXPECT_STREQ(object.procedure, "TOOLONG");
    VectorObject unterminated;
    std::fill(std::begin(unterminated.procedure), std::end(unterminated.procedure), 'A');
    unterminated.visible = 1;
    VectorDocument doc;
    EXPECT_EQ(eps_draw_placed_object(doc.writer, unterminated), STATUS_IO_FAILED);
    EXPECT_EQ(eps_draw_coloured_object(doc.writer, unterminated), STATUS_IO_FAILED);
    EXPECT_EQ(doc.bytes(), "");
}

TEST(EpsVector, MovesGrowTheBoxObjectOffsetsDoNot) {
    MemoryDocument doc;
    EXPECT_EQ(eps_begin_document(doc.writer), STATUS_OK);
    EXPECT_EQ(eps_moveto(doc.writer, 10, 20), STATUS_OK);
    VectorObject far;
    EXPECT_EQ(vector_object_set_procedure(far, "F"), STATUS_OK);
    far.visible = 1;
    far.offset_x = 500;
    far.offset_y = 500;
    EXPECT_EQ(eps_draw_placed_object(doc.writer, far), STATUS_OK);
    EXPECT_EQ(doc.writer.min_x, 82);
    EXPECT_EQ(doc.writer.max_x, 82);
    EXPECT_EQ(doc.writer.min_y, 92);
    EXPECT_EQ(doc.writer.max_y, 92);
}

TEST(EpsVector, FailedCommandsAreNotCountedAndDoNotGrowTheBox) {
    VectorDocument doc;
    doc.writer.translation_x = doc.writer.translation_y = 0;
    doc.writer.min_x = doc.writer.min_y = BBOX_START_MIN;
    doc.writer.stream.flush_each_write = true;
    doc.memory.fail_at_sink_write = doc.memory.sink_writes + 1;
    EXPECT_EQ(eps_lineto(doc.writer, 5, 5), STATUS_IO_FAILED);
    EXPECT_EQ(eps_column(), 1);
    EXPECT_EQ(doc.writer.max_x, 0);
}

// The column starts at 0 with the program: run in a fresh process.
TEST(EpsVectorDeathTest, ColumnZeroAtProgramStart) {
    GTEST_FLAG_SET(death_test_style, DEATH_TEST_STYLE);  // re-executes: fresh module state
    EXPECT_EXIT(
        {
            MemoryDocument doc;
            bool fresh = eps_column() == 0;
            bool written = true;
            for (int i = 0; i < 5; ++i) written &= eps_lineto(doc.writer, 100, 200) == STATUS_OK;
            bool no_wrap_at_80 = eps_column() == 80 && doc.bytes().find('\n') == std::string::npos;
            written &= eps_lineto(doc.writer, 100, 200) == STATUS_OK;
            bool wrap_after_96 = doc.bytes().size() == 96 + 2 && eps_column() == 1;
            std::exit(written && fresh && no_wrap_at_80 && wrap_after_96 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An output that cannot go back (a pipe): an image document gets its box in
// the header at once, the bytes a seekable file gets; a vector document,
// whose box is known only at the end, fails at eps_finish; and a document
// never begun has no placeholder for eps_finish to write over.
TEST(EpsDocument, OutputsThatCannotSeek) {
    MemoryDocument seekable;
    seekable.writer.image_document = true;
    ASSERT_EQ(write_photo(seekable.writer).first, 7);
    std::string reference = seekable.memory.bytes;

    for (bool image : {true, false}) {
        MemorySink memory;
        TextSink pipe = memory.sink();
        pipe.seek = nullptr;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, pipe), STATUS_OK);
        writer.title = "photo.eps";
        writer.creator = "tavrel from Morvane Inc.";
        writer.origin_x = writer.origin_y = 72;
        writer.width = 468;
        writer.height = 243.75;
        writer.image_document = image;
        auto [reached, status] = write_photo(writer);
        if (image) {
            EXPECT_EQ(reached, 7);
            EXPECT_TRUE(memory.bytes == reference);
        } else {
            EXPECT_EQ(reached, 6);  // eps_finish
            EXPECT_EQ(status, STATUS_IO_FAILED);
            (void)text_close(writer.stream);
        }
    }

    MemoryDocument never_begun;
    EXPECT_EQ(eps_token(never_begun.writer, "x"), STATUS_OK);
    EXPECT_EQ(eps_finish(never_begun.writer), STATUS_IO_FAILED);
    EXPECT_EQ(never_begun.bytes(), "x ");
}

// The one place that asks the processor agrees with what the kernel reports,
// so that the vector paths run where they can (and the portable ones where
// they must).
TEST(Processor, FeaturesAgreeWithTheKernel) {
#if !TAVREL_SIMD_X86
    GTEST_SKIP() << "no x86 vector paths in this build";
#elif defined(TAVREL_EMULATOR) || !defined(__linux__)
    GTEST_SKIP() << "needs the processor's own flags in /proc/cpuinfo (Linux, no emulator)";
#else
    std::string cpuinfo = read_file("/proc/cpuinfo");
    std::size_t start = cpuinfo.find("\nflags");
    if (start == std::string::npos) GTEST_SKIP() << "/proc/cpuinfo names no flags";
    std::string flags = " " + cpuinfo.substr(start, cpuinfo.find('\n', start + 1) - start) + " ";
    flags = flags.substr(flags.find(':') + 1) + " ";
    EXPECT_EQ(processor_has_ssse3(), flags.find(" ssse3 ") != std::string::npos);
    EXPECT_EQ(processor_has_avx2(), flags.find(" avx2 ") != std::string::npos);
#endif
}
