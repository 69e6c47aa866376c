// The compact EPSF-3.0 form: the decode filters' encoders against values
// worked out from the formats by hand (and zlib's own inflate), and the
// writer's document frame, box lines and refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <tavrel/eps/eps_filters.h>
#include <tavrel/eps/eps_writer.h>

#include "test_support.h"

using namespace tavrel;

namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector bytes_of(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

// ASCII85 text of data, written through a stream on memory.
std::string ascii85(const ByteVector& data, std::size_t piece = 0) {
    MemorySink memory;
    TextStream stream;
    EXPECT_EQ(text_open_sink(stream, memory.sink()), STATUS_OK);
    Ascii85Encoder encoder(stream);
    if (piece == 0) piece = data.size() + 1;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        EXPECT_EQ(encoder.write(data.data() + at, std::min(piece, data.size() - at)), STATUS_OK);
    }
    EXPECT_EQ(encoder.finish(), STATUS_OK);
    EXPECT_EQ(text_close(stream), STATUS_OK);
    return memory.bytes;
}

// What a stage handed on.
struct Collected {
    ByteVector bytes;
    ByteOutput output() {
        ByteOutput out;
        out.context = this;
        out.write = [](void* context, const std::uint8_t* data, std::size_t size) {
            auto& self = *static_cast<Collected*>(context);
            self.bytes.insert(self.bytes.end(), data, data + size);
            return STATUS_OK;
        };
        return out;
    }
};

ByteVector run_length(const ByteVector& data, std::size_t piece = 0) {
    Collected collected;
    RunLengthEncoder encoder(collected.output());
    if (piece == 0) piece = data.size() + 1;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        EXPECT_EQ(encoder.write(data.data() + at, std::min(piece, data.size() - at)), STATUS_OK);
    }
    EXPECT_EQ(encoder.finish(), STATUS_OK);
    return collected.bytes;
}

ByteVector repeated(std::size_t count, std::uint8_t value) {
    return ByteVector(count, value);
}

ByteVector joined(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const ByteVector& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bytes that differ from their neighbours: no runs.
ByteVector distinct(std::size_t count) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

const std::uint8_t ROWS[2][9] = {{255, 0, 0, 0, 255, 0, 0, 0, 255},
                                 {255, 255, 255, 128, 128, 128, 0, 0, 0}};

std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

// The photo example (3 x 2) in a compact form on memory; `seekable` false
// makes the output a pipe.
std::string compact_photo(int level, bool seekable = true, int colour = 1) {
    MemorySink memory;
    EpsWriter writer;
    TextSink sink = memory.sink();
    if (!seekable) sink.seek = nullptr;
    EXPECT_EQ(text_open_sink(writer.stream, sink), STATUS_OK);
    writer.title = "photo.eps";
    writer.creator = "tavrel from Morvane Inc.";
    writer.origin_x = 72;
    writer.origin_y = 72;
    writer.width = 468;
    writer.height = 243.75;
    writer.image_document = true;
    writer.level = level;
    EXPECT_EQ(eps_begin_document(writer), STATUS_OK);
    EXPECT_EQ(eps_begin_image(writer, 3, 2, colour), STATUS_OK);
    EXPECT_EQ(eps_write_row(writer, ROWS[0], 3, colour), STATUS_OK);
    EXPECT_EQ(eps_write_row(writer, ROWS[1], 3, colour), STATUS_OK);
    EXPECT_EQ(eps_end_image(writer), STATUS_OK);
    EXPECT_EQ(eps_show_page(writer), STATUS_OK);
    EXPECT_EQ(eps_finish(writer), STATUS_OK);
    return memory.bytes;
}

}  // namespace

// Groups, the zero group, short last groups, and where "z" may not stand.
TEST(Ascii85, GroupsAsTheFormatDefinesThem) {
    struct Case {
        std::string data;
        std::string text;
    };
    for (const Case& c :
         {Case{"", "~>"}, Case{"Man ", "9jqo^~>"}, Case{std::string(4, '\0'), "z~>"},
          Case{".", "/c~>"}, Case{std::string(1, '\0'), "!!~>"},
          Case{"\xff\xff\xff\xff", "s8W-!~>"}, Case{std::string("ab\0\0\0\0c", 7), "@:B3:!!$L~>"},
          Case{std::string("\0\1\2\3\4\5\6\7\x08", 9), "!!*-'\"9eu7#Q~>"}}) {
        EXPECT_EQ(ascii85(bytes_of(c.data)), c.text + "\r\n") << c.text;
        // The same text whatever pieces the bytes come in.
        EXPECT_EQ(ascii85(bytes_of(c.data), 1), c.text + "\r\n") << c.text;
    }
}

// Lines of at most 253 characters and CR LF, none starting with '%', and
// the text unchanged by the breaks (the decoder skips white space).
TEST(Ascii85, LinesWithinTheLimitAndNoneAComment) {
    ByteVector data;
    // Groups whose first digit is '%' (4 x 85^4 and a little more), every
    // seventh a zero group ("z"), so that lines start at every place in them.
    for (int i = 0; i < 5000; ++i) {
        std::uint32_t value = i % 7 == 0 ? 0u : 4u * 85 * 85 * 85 * 85 + static_cast<unsigned>(i);
        for (int b = 3; b >= 0; --b) data.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    }
    std::string text = ascii85(data, 777);
    std::string joined_text;
    std::size_t lines = 0, blank_starts = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        EXPECT_LE(line.size(), 253u);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line[0], '%');
        if (line[0] == ' ') {
            ++blank_starts;
            line.erase(0, 1);
        }
        joined_text += line;
        ++lines;
        at = end + 2;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_GT(blank_starts, 0u);
    // The same text as in one piece, once the breaks are taken out.
    std::string whole = ascii85(data);
    std::string unbroken;
    for (std::size_t at = 0; at < whole.size();) {
        std::size_t end = whole.find("\r\n", at);
        std::string line = whole.substr(at, end - at);
        unbroken += line[0] == ' ' ? line.substr(1) : line;
        at = end + 2;
    }
    EXPECT_EQ(joined_text, unbroken);
    // Every group: five digits, or "z" for the zero groups.
    std::size_t expected = 0;
    for (int i = 0; i < 5000; ++i) expected += i % 7 == 0 ? 1 : 5;
    EXPECT_EQ(joined_text.size(), expected + 2);
    EXPECT_EQ(joined_text.substr(joined_text.size() - 2), "~>");
}

// The end mark "~>" is never split over two lines, wherever the text ends.
TEST(Ascii85, EndMarkOnOneLine) {
    for (std::size_t size = 190; size <= 210; ++size) {
        ByteVector data(size, 0x41);  // "5sdq," groups: no 'z', no '%'
        std::string text = ascii85(data);
        EXPECT_NE(text.find("~>\r\n"), std::string::npos) << size;
        EXPECT_EQ(text.find("~\r\n"), std::string::npos) << size;
    }
}

// Runs of 1, 2, 3, 128, 129, 130 and literal blocks up to 128, in the
// RunLengthDecode format: length byte, bytes, 128 at the end.
TEST(RunLength, RunsAndLiteralsAsTheFormatDefinesThem) {
    struct Case {
        const char* name;
        ByteVector data;
        ByteVector coded;
    };
    ByteVector d130 = distinct(130);
    ByteVector literal128 = joined({{127}, ByteVector(d130.begin(), d130.begin() + 128)});
    std::vector<Case> cases = {
        {"nothing", {}, {128}},
        {"run of 1", {'x'}, {0, 'x', 128}},
        {"run of 2", {'x', 'x'}, {255, 'x', 128}},
        {"run of 3", repeated(3, 'x'), {254, 'x', 128}},
        {"run of 128", repeated(128, 'x'), {129, 'x', 128}},
        {"run of 129", repeated(129, 'x'), {129, 'x', 0, 'x', 128}},
        {"run of 130", repeated(130, 'x'), {129, 'x', 255, 'x', 128}},
        {"run of 256", repeated(256, 'x'), {129, 'x', 129, 'x', 128}},
        {"two after a literal", {'a', 'b', 'b'}, {2, 'a', 'b', 'b', 128}},
        {"literal then run", {'a', 'b', 'c', 'c', 'c'}, {1, 'a', 'b', 254, 'c', 128}},
        {"run then literal", {'c', 'c', 'c', 'a', 'b'}, {254, 'c', 1, 'a', 'b', 128}},
        {"literal of 128", ByteVector(d130.begin(), d130.begin() + 128),
         joined({literal128, {128}})},
        {"literal of 130", d130, joined({literal128, {1, d130[128], d130[129], 128}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_length(c.data), c.coded) << c.name;
        EXPECT_EQ(run_length(c.data, 1), c.coded) << c.name << ", a byte at a time";
    }
}

// A long input through the encoder's own buffer, decoded by the format's
// rule: the bytes come back.
TEST(RunLength, LongInputComesBack) {
    ByteVector data;
    for (int i = 0; i < 100000; ++i) {
        int run = i % 7 == 0 ? 1 + i % 300 : 1;
        data.insert(data.end(), static_cast<std::size_t>(run), static_cast<std::uint8_t>(i * 13));
    }
    ByteVector coded = run_length(data, 4099);
    ByteVector decoded;
    std::size_t at = 0;
    while (at < coded.size() && coded[at] != 128) {
        int length = coded[at++];
        if (length < 128) {
            decoded.insert(decoded.end(), coded.begin() + static_cast<long>(at),
                           coded.begin() + static_cast<long>(at) + length + 1);
            at += static_cast<std::size_t>(length) + 1;
        } else {
            decoded.insert(decoded.end(), static_cast<std::size_t>(257 - length), coded[at++]);
        }
    }
    EXPECT_EQ(at + 1, coded.size());  // 128 is the last byte
    EXPECT_EQ(decoded, data);
}

// zlib's inflate gives the bytes back, from pieces of any size; the stream
// is a zlib one (RFC 1950 header) as FlateDecode reads it.
TEST(Flate, ZlibInflateGivesTheBytesBack) {
    ByteVector data;
    for (std::uint32_t i = 0; i < 300000; ++i)
        data.push_back(static_cast<std::uint8_t>((i * i) >> 7));
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{997}}) {
        Collected collected;
        FlateEncoder encoder(collected.output());
        ASSERT_EQ(encoder.open(), STATUS_OK);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            ASSERT_EQ(encoder.write(data.data() + at, std::min(piece, data.size() - at)),
                      STATUS_OK);
        }
        ASSERT_EQ(encoder.finish(), STATUS_OK);
        ASSERT_GE(collected.bytes.size(), 2u);
        EXPECT_EQ((collected.bytes[0] * 256 + collected.bytes[1]) % 31, 0);
        EXPECT_EQ(collected.bytes[0] & 0x0F, 8);  // deflate
        ByteVector back(data.size() + 1);
        uLongf size = static_cast<uLongf>(back.size());
        ASSERT_EQ(uncompress(back.data(), &size, collected.bytes.data(),
                             static_cast<uLong>(collected.bytes.size())),
                  Z_OK);
        back.resize(size);
        EXPECT_EQ(back, data);
    }
}

// Each row with the filter of least magnitude, worked out by hand: sub for
// the first (sums: none 100, sub 40, up 100, average 70, Paeth 40, sub
// first), up for its repeat (0), average for the third (none 231, sub 231,
// up 181, average 106, Paeth 241); rows from pieces of any size.
TEST(PngPredictor, EachRowItsLeastFilter) {
    ByteVector rows = {10, 20, 30, 40, 10, 20, 30, 40, 200, 100, 50, 25};
    ByteVector expected = {1, 10, 10, 10, 10, 2, 0, 0, 0, 0, 3, 195, 246, 241, 236};
    for (std::size_t piece : {std::size_t{12}, std::size_t{1}, std::size_t{5}}) {
        Collected collected;
        PngPredictor predictor(collected.output());
        ASSERT_EQ(predictor.open(4, 1), STATUS_OK);
        for (std::size_t at = 0; at < rows.size(); at += piece) {
            ASSERT_EQ(predictor.write(rows.data() + at, std::min(piece, rows.size() - at)),
                      STATUS_OK);
        }
        EXPECT_EQ(collected.bytes, expected) << piece;
    }
    // Pixels of three bytes: the left byte is three back.
    Collected collected;
    PngPredictor predictor(collected.output());
    ASSERT_EQ(predictor.open(6, 3), STATUS_OK);
    ByteVector pixels = {1, 2, 3, 1, 2, 3};
    ASSERT_EQ(predictor.write(pixels.data(), pixels.size()), STATUS_OK);
    EXPECT_EQ(collected.bytes, (ByteVector{1, 1, 2, 3, 0, 0, 0}));
}

// A failed stage below fails every later call of the stages above.
TEST(Filters, AFailureBelowStaysAFailure) {
    MemorySink memory;
    memory.fail_at_sink_write = 1;
    TextStream stream;
    ASSERT_EQ(text_open_sink(stream, memory.sink()), STATUS_OK);
    Ascii85Encoder ascii(stream);
    RunLengthEncoder runs(ascii.output());
    ByteVector data = distinct(1 << 20);
    // The stream's buffer takes the first writes; its flush fails.
    Status status = STATUS_OK;
    for (int i = 0; i < 8 && status == STATUS_OK; ++i)
        status = runs.write(data.data(), data.size());
    EXPECT_EQ(status, STATUS_IO_FAILED);
    EXPECT_EQ(runs.write(data.data(), 1), STATUS_IO_FAILED);
    EXPECT_EQ(runs.finish(), STATUS_IO_FAILED);
    EXPECT_EQ(ascii.finish(), STATUS_IO_FAILED);
    (void)text_close(stream);
}

// The Level 2 photo byte for byte: header, box lines patched, dictionary,
// data, trailer. The run-length data worked out by hand from the rows
// 255 0 0 | 0 255 0 | 0 0 255 | 255 255 255 | 128 128 128 | 0 0 0: literal
// 255, three 0s, literal 255, three 0s, four 255s, three 128s, three 0s,
// the end; then ASCII85.
TEST(CompactDocument, Level2PhotoByteForByte) {
    ByteVector coded = {0, 255, 254, 0, 0, 255, 254, 0, 253, 255, 254, 128, 254, 0, 128};
    std::string data = ascii85(coded);
    std::string expected =
        crlf({"%!PS-Adobe-3.0 EPSF-3.0", "%%Title: photo.eps",
              "%%Creator: tavrel from Morvane Inc.",
              "%%BoundingBox: 72 72 540 316" + std::string(19, ' '),
              "%%HiResBoundingBox: 72 72 540 315.75" + std::string(31, ' '), "%%LanguageLevel: 2",
              "%%EndComments", "72 72 translate", "gsave", "468 243.75 scale",
              "/DeviceRGB setcolorspace", "2 dict begin",
              "/source currentfile /ASCII85Decode filter def",
              "/data source /RunLengthDecode filter def",
              "<< /ImageType 1 /Width 3 /Height 2 /BitsPerComponent 8",
              "/Decode [0 1 0 1 0 1] /ImageMatrix [3 0 0 2 0 0] /DataSource data >>", "image"}) +
        data +
        crlf({"data flushfile source flushfile", "end", "grestore", "showpage", "%%Trailer",
              "%%EOF"});
    EXPECT_EQ(compact_photo(EPS_LEVEL_2), expected);
    // On a pipe the box lines are written at once: the same bytes.
    EXPECT_EQ(compact_photo(EPS_LEVEL_2, false), expected);
}

// Level 3: the Flate filter, zlib's stream of the rows; grey: DeviceGray
// and one decode pair.
TEST(CompactDocument, Level3AndGreyDictionaries) {
    std::string flate = compact_photo(EPS_LEVEL_3);
    EXPECT_NE(flate.find("%%LanguageLevel: 3\r\n"), std::string::npos);
    EXPECT_NE(flate.find("/data source /FlateDecode filter def\r\n"), std::string::npos);
    ByteVector rows(ROWS[0], ROWS[0] + 9);
    rows.insert(rows.end(), ROWS[1], ROWS[1] + 9);
    Collected collected;
    FlateEncoder encoder(collected.output());
    ASSERT_EQ(encoder.open(), STATUS_OK);
    ASSERT_EQ(encoder.write(rows.data(), rows.size()), STATUS_OK);
    ASSERT_EQ(encoder.finish(), STATUS_OK);
    EXPECT_NE(flate.find("image\r\n" + ascii85(collected.bytes) + "data flushfile"),
              std::string::npos);
    std::string grey = compact_photo(EPS_LEVEL_2, true, 0);
    EXPECT_NE(grey.find("/DeviceGray setcolorspace\r\n"), std::string::npos);
    EXPECT_NE(grey.find("/Width 3 /Height 2 /BitsPerComponent 8\r\n/Decode [0 1] "),
              std::string::npos);
}

// The whole-point box is the exact one rounded outwards, each way.
TEST(CompactDocument, WholePointBoxRoundsOutwards) {
    struct Case {
        double x, y, width, height;
        const char* whole;
        const char* hires;
    };
    for (const Case& c : {Case{72, 72, 468, 243.75, "72 72 540 316", "72 72 540 315.75"},
                          Case{10.5, 0.25, 100, 1e-3, "10 0 111 1", "10.5 0.25 110.5 0.251"},
                          Case{0, 0, 1, 1, "0 0 1 1", "0 0 1 1"}}) {
        MemorySink memory;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.origin_x = c.x;
        writer.origin_y = c.y;
        writer.width = c.width;
        writer.height = c.height;
        writer.image_document = true;
        writer.level = EPS_LEVEL_3;
        ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
        ASSERT_EQ(eps_begin_image(writer, 0, 0, 1), STATUS_OK);
        ASSERT_EQ(eps_end_image(writer), STATUS_OK);
        ASSERT_EQ(eps_show_page(writer), STATUS_OK);
        ASSERT_EQ(eps_finish(writer), STATUS_OK);
        EXPECT_NE(memory.bytes.find(std::string("%%BoundingBox: ") + c.whole + " "),
                  std::string::npos)
            << memory.bytes;
        EXPECT_NE(memory.bytes.find(std::string("%%HiResBoundingBox: ") + c.hires + " "),
                  std::string::npos)
            << memory.bytes;
        // No rows: no dictionary and no data.
        EXPECT_EQ(memory.bytes.find("image"), std::string::npos);
    }
}

// Another level, hex rows on a compact writer, and more or fewer bytes
// than the dictionary declares are refused.
TEST(CompactDocument, Refusals) {
    {
        MemorySink memory;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.level = 1;
        EXPECT_EQ(eps_begin_document(writer), STATUS_IO_FAILED);
    }
    for (int step = 0; step < 3; ++step) {
        MemorySink memory;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.width = 10;
        writer.height = 10;
        writer.level = EPS_LEVEL_2;
        ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
        ASSERT_EQ(eps_begin_image(writer, 3, 2, 1), STATUS_OK);
        if (step == 0) {
            EXPECT_EQ(eps_write_hex_row(writer, ROWS[0], 3, 1), STATUS_IO_FAILED);
            EXPECT_EQ(eps_write_hex_text(writer, "00", 2), STATUS_IO_FAILED);
        } else if (step == 1) {
            ASSERT_EQ(eps_write_row(writer, ROWS[0], 3, 1), STATUS_OK);
            EXPECT_EQ(eps_end_image(writer), STATUS_IO_FAILED);  // a row short
        } else {
            ASSERT_EQ(eps_write_row(writer, ROWS[0], 3, 1), STATUS_OK);
            ASSERT_EQ(eps_write_row(writer, ROWS[1], 3, 1), STATUS_OK);
            EXPECT_EQ(eps_write_row(writer, ROWS[1], 1, 1), STATUS_IO_FAILED);  // one too many
        }
    }
}
