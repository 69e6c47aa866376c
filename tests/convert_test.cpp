// The conversion library as a caller's program uses it: many conversions at
// once on threads of their own, each giving the program's bytes; the vector
// column per thread; refusals and failures with their reasons.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/convert/convert.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/text/text_stream.h>

#include "test_seams.h"
#include "test_support.h"

using namespace tavrel;

namespace {

// Image i of a set: sizes and pixel depths differ, so that every file does.
TgaFixture varied_image(std::size_t i) {
    TgaFixture fixture =
        rgb_image(static_cast<std::uint16_t>(17 + 13 * i), static_cast<std::uint16_t>(9 + 7 * i));
    if (i % 3 == 1) {
        fixture.pixel_depth = 16;
        fixture.pixels.resize(fixture.pixels.size() / 3 * 2);
    }
    for (std::size_t b = 0; b < fixture.pixels.size(); ++b) {
        fixture.pixels[b] = static_cast<std::uint8_t>((b * 2654435761u + i) >> 11);
    }
    return fixture;
}

std::string failure_text(const Conversion& conversion) {
    char buffer[256];
    return convert_failure_text(conversion, buffer, sizeof buffer);
}

}  // namespace

// Eight threads convert eight images at once; each file is the program's.
TEST(ConvertLibrary, ManyConversionsAtOnceGiveTheProgramsBytes) {
    constexpr std::size_t THREADS = 8;
    TempDir dir;
    std::vector<std::string> inputs, outputs, expected;
    for (std::size_t i = 0; i < THREADS; ++i) {
        inputs.push_back(dir.file("in" + std::to_string(i) + ".pix"));
        outputs.push_back(dir.file("out" + std::to_string(i) + ".eps"));
        write_file(inputs[i], varied_image(i).build());
        RunResult program = run_program({TAVREL_PATH, inputs[i], outputs[i]}, dir.path());
        ASSERT_EQ(program.exit_status, 0) << program.errors;
        expected.push_back(read_file(outputs[i]));
        ASSERT_EQ(::unlink(outputs[i].c_str()), 0);
    }
    std::vector<ConvertStatus> statuses(THREADS, CONVERT_FAILED);
    std::vector<int> rows(THREADS, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            ConvertHooks hooks;
            hooks.context = &rows[i];
            hooks.row = [](void* count, std::int32_t) { ++*static_cast<int*>(count); };
            Conversion conversion;
            statuses[i] = convert_file(conversion, inputs[i].c_str(), outputs[i].c_str(), &hooks);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < THREADS; ++i) {
        EXPECT_EQ(statuses[i], CONVERT_OK) << i;
        EXPECT_EQ(rows[i], static_cast<int>(9 + 7 * i)) << i;
        EXPECT_TRUE(read_file(outputs[i]) == expected[i]) << i;
    }
}

// Two threads writing vector documents at once each get the bytes that one
// thread alone writes: the column is per thread.
TEST(ConvertLibrary, TheVectorColumnIsPerThread) {
    auto draw = [](std::string* bytes) {
        MemorySink memory;
        EpsWriter writer;
        ASSERT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        ASSERT_EQ(eps_define_procedures(writer, 1), STATUS_OK);
        for (int i = 0; i < 20000; ++i) ASSERT_EQ(eps_lineto(writer, i % 97, i % 89), STATUS_OK);
        ASSERT_EQ(text_close(writer.stream), STATUS_OK);
        *bytes = memory.bytes;
    };
    std::string alone;
    std::thread([&] { draw(&alone); }).join();
    std::string first, second;
    std::thread a([&] { draw(&first); });
    std::thread b([&] { draw(&second); });
    a.join();
    b.join();
    EXPECT_TRUE(first == alone);
    EXPECT_TRUE(second == alone);
}

// Refusals and failures say which file and why; nothing is left behind.
TEST(ConvertLibrary, RefusalsAndFailuresWithTheirReasons) {
    TempDir dir;
    std::string input = dir.file("in.pix");
    TgaFixture cut = rgb_image(10, 10);
    cut.pixels.resize(cut.pixels.size() - 1);
    write_file(input, cut.build());
    struct Case {
        const char* what;
        std::string input, output;
        ConvertStatus status;
        std::string file, reason;
    };
    TgaFixture mapped = rgb_image(2, 2);
    mapped.image_type = 1;
    write_file(dir.file("mapped.pix"), mapped.build());
    TgaFixture wide = rgb_image(0, 3);
    write_file(dir.file("empty.pix"), wide.build());
    std::string missing_dir = dir.file("none/out.eps");
    const Case cases[] = {
        {"no input", dir.file("none.pix"), dir.file("a.eps"), CONVERT_IO_FAILED,
         dir.file("none.pix"), "No such file or directory"},
        {"colour-mapped", dir.file("mapped.pix"), dir.file("a.eps"), CONVERT_NOT_TRUE_COLOUR,
         dir.file("mapped.pix"), "not an uncompressed true-colour TGA image (type 2)"},
        {"width 0", dir.file("empty.pix"), dir.file("a.eps"), CONVERT_UNPLACEABLE,
         dir.file("empty.pix"), "no page can hold the image"},
        {"cut short", input, dir.file("a.eps"), CONVERT_FAILED, input, "the image data ends early"},
        {"no directory", input, missing_dir, CONVERT_FAILED, missing_dir,
         "No such file or directory"},
        {"output is the input", input, dir.file("./in.pix"), CONVERT_OUTPUT_IS_INPUT,
         dir.file("./in.pix"), "the output is the input file"},
    };
    for (const Case& c : cases) {
        Conversion conversion;
        EXPECT_EQ(convert_file(conversion, c.input.c_str(), c.output.c_str(), nullptr), c.status)
            << c.what;
        EXPECT_EQ(std::string(conversion.failure.file ? conversion.failure.file : ""), c.file)
            << c.what;
        EXPECT_EQ(failure_text(conversion), c.reason) << c.what;
        EXPECT_FALSE(file_exists(dir.file("a.eps"))) << c.what;
    }
    Bytes original = cut.build();
    EXPECT_TRUE(read_file(input) == std::string(original.begin(), original.end()));

    // Write failures: the system's reason when it gave one, the library's own
    // text when it gave none; nothing left behind either way.
    write_file(dir.file("whole.pix"), rgb_image(10, 10).build());
    struct WriteCase {
        const char* what;
        SinkFaults faults;
        std::string reason;
    };
    std::vector<WriteCase> writes;
    writes.push_back(
        {"a write fails without errno", SinkFaults{}, "the EPS file cannot be written"});
    writes.back().faults.fail_at_write = 1;
#ifdef EDQUOT
    char quota[128];
    writes.push_back({"the close fails with EDQUOT", SinkFaults{},
                      file_error_text(EDQUOT, quota, sizeof quota)});
    writes.back().faults.fail_close = true;
    writes.back().faults.close_error = EDQUOT;
#endif
    for (const WriteCase& c : writes) {
        FileFaults installed(c.faults);
        Conversion conversion;
        std::string whole = dir.file("whole.pix");
        EXPECT_EQ(convert_file(conversion, whole.c_str(), dir.file("a.eps").c_str(), nullptr),
                  CONVERT_FAILED)
            << c.what;
        EXPECT_EQ(failure_text(conversion), c.reason) << c.what;
        EXPECT_FALSE(file_exists(dir.file("a.eps"))) << c.what;
    }
}

// An image read from a FIFO whose writer sends its colour map a byte a write,
// with pauses: the same document as from the file. One whose writer ends
// inside the colour map ends early, for that reason.
TEST(ConvertLibrary, AnImageFromAPipeThatTricklesIsTheFilesImage) {
#ifdef _WIN32
    GTEST_SKIP() << "needs named pipes (mkfifo), which Windows lacks";
#else
    TempDir dir;
    TgaFixture fixture = rgb_image(7, 5);
    fixture.colour_map_type = 1;
    fixture.colour_map_length = 40;
    fixture.colour_map_entry_bits = 24;
    fixture.id_field = Bytes{'i', 'd'};
    Bytes image = fixture.build();
    std::string file = dir.file("image.tga");
    write_file(file, image);
    std::string output = dir.file("out.eps");
    Conversion from_file;
    ASSERT_EQ(convert_file(from_file, file.c_str(), output.c_str(), nullptr), CONVERT_OK);
    std::string expected = read_file(output);
    std::remove(output.c_str());
    std::string fifo = dir.file("fifo.tga");
    {
        FifoFeeder feeder(fifo, image, {{20, false}, {120, true}});
        Conversion from_pipe;
        EXPECT_EQ(convert_file(from_pipe, fifo.c_str(), output.c_str(), nullptr), CONVERT_OK)
            << failure_text(from_pipe);
    }
    EXPECT_TRUE(read_file(output) == expected);
    std::remove(output.c_str());
    {
        Bytes cut(image.begin(), image.begin() + 18 + 2 + 60);  // inside the colour map
        FifoFeeder feeder(fifo, cut, {{18, false}, {40, true}});
        Conversion from_pipe;
        EXPECT_EQ(convert_file(from_pipe, fifo.c_str(), output.c_str(), nullptr), CONVERT_FAILED);
        EXPECT_EQ(failure_text(from_pipe), "the image data ends early");
    }
    EXPECT_FALSE(file_exists(output));
#endif
}

// Removing a file that is still the one meant says it removed it; one that
// another file has replaced stays, and says so.
TEST(FileSystem, RemovingOnlyTheFileMeant) {
    TempDir dir;
    std::string path = dir.file("out.eps");
    write_file(path, std::string("first"));
    FileIdentity first = file_identity_of_name(path.c_str());
    ASSERT_TRUE(first.known);
    EXPECT_TRUE(file_remove_if_same(path.c_str(), first));
    EXPECT_FALSE(file_exists(path));
    write_file(dir.file("other"), std::string("other"));
    FileIdentity other = file_identity_of_name(dir.file("other").c_str());
    write_file(path, std::string("second"));
    EXPECT_FALSE(file_remove_if_same(path.c_str(), other));
    EXPECT_EQ(read_file(path), "second");
}

namespace {

// What a conversion did: its status, reason, output and the rows its hooks
// saw (the stored row of each row hook, in order; -1 for rows_done).
struct Outcome {
    ConvertStatus status = CONVERT_FAILED;
    std::string reason;
    bool exists = false;
    std::string document;
    std::vector<std::int32_t> rows;
};

struct Watch {
    std::vector<std::int32_t>* rows;
    std::int32_t stop_before = -1;  // proceed says no before this many rows
};

// Converts with `threads`: all of the image, or the range when given.
Outcome convert_with(int threads, const std::string& input, const std::string& output,
                     bool honour_origin, const std::int32_t* range = nullptr,
                     std::int32_t stop_before = -1) {
    Outcome outcome;
    Watch watch{&outcome.rows, stop_before};
    ConvertHooks hooks;
    hooks.context = &watch;
    hooks.row = [](void* context, std::int32_t row) {
        static_cast<Watch*>(context)->rows->push_back(row);
    };
    hooks.rows_done = [](void* context) { static_cast<Watch*>(context)->rows->push_back(-1); };
    hooks.proceed = [](void* context) {
        const Watch& seen = *static_cast<const Watch*>(context);
        return seen.stop_before < 0 ||
               static_cast<std::int32_t>(seen.rows->size()) < seen.stop_before;
    };
    Conversion conversion;
    conversion.options.threads = threads;
    conversion.options.honour_origin = honour_origin;
    outcome.status = convert_open(conversion, input.c_str());
    if (outcome.status == CONVERT_OK) {
        outcome.status = range == nullptr ? convert_to(conversion, output.c_str(), &hooks)
                                          : convert_image(conversion, output.c_str(), range[0],
                                                          range[1], range[2], range[3], &hooks);
    }
    outcome.reason = failure_text(conversion);
    convert_close(conversion);
    outcome.exists = file_exists(output);
    if (outcome.exists) outcome.document = read_file(output);
    ::unlink(output.c_str());
    return outcome;
}

// A width x height image of the given depth whose bytes all differ from
// their neighbours', with an optional layout block and descriptor.
TgaFixture busy_image(std::uint16_t width, std::uint16_t height, std::uint8_t depth,
                      std::uint8_t descriptor = 0, Bytes id_field = {}) {
    TgaFixture fixture = rgb_image(width, height);
    fixture.pixel_depth = depth;
    fixture.descriptor = descriptor;
    fixture.id_field = std::move(id_field);
    fixture.pixels.resize(std::size_t{width} * height * ((depth + 7) / 8));
    for (std::size_t b = 0; b < fixture.pixels.size(); ++b) {
        fixture.pixels[b] = static_cast<std::uint8_t>((b * 2654435761u) >> 13);
    }
    return fixture;
}

void expect_same(const Outcome& threaded, const Outcome& alone, const std::string& what) {
    EXPECT_EQ(threaded.status, alone.status) << what;
    EXPECT_EQ(threaded.reason, alone.reason) << what;
    EXPECT_EQ(threaded.exists, alone.exists) << what;
    EXPECT_TRUE(threaded.document == alone.document) << what;
    EXPECT_TRUE(threaded.rows == alone.rows) << what;
}

}  // namespace

// Rows encoded by worker threads give the bytes, and the row hooks, of one
// thread: every pixel depth and unpacking path, all four stored orders with
// the origin honoured, a range of columns and rows, and rows wider than a
// worker's read (65535 pixels of 3 bytes). The images hold several chunks of
// text (a chunk is about 1 MiB), so that workers take turns.
TEST(ConvertThreads, WorkersGiveTheBytesAndRowsOfOneThread) {
    TempDir dir;
    struct Case {
        const char* what;
        TgaFixture image;
        bool honour_origin;
        std::vector<std::int32_t> range;  // first column, first row, last column, last row
    };
    const std::vector<Case> cases = {
        {"24-bit", busy_image(2000, 300, 24), false, {}},
        {"32-bit", busy_image(1500, 400, 32), false, {}},
        {"16-bit, five-bit channels", busy_image(2000, 300, 16), false, {}},
        {"16-bit, a layout of six-bit green",
         busy_image(2000, 300, 16, 0, layout_block(2, 0xF800, 0x07E0, 0x001F, 1, 1)),
         false,
         {}},
        {"24-bit, top first, honoured", busy_image(1999, 301, 24, 0x20), true, {}},
        {"24-bit, right to left, honoured", busy_image(1999, 301, 24, 0x10), true, {}},
        {"32-bit, both, honoured", busy_image(1501, 333, 32, 0x30), true, {}},
        {"24-bit, top first, stored order", busy_image(1999, 301, 24, 0x20), false, {}},
        {"24-bit, a range", busy_image(2000, 300, 24), false, {7, 3, 1990, 290}},
        {"24-bit, a range, both orders", busy_image(2000, 300, 24, 0x30), true, {5, 9, 1000, 250}},
        {"rows wider than a read", busy_image(65535, 4, 24), false, {}},
    };
    for (const Case& c : cases) {
        write_file(dir.file("in.tga"), c.image.build());
        const std::int32_t* range = c.range.empty() ? nullptr : c.range.data();
        Outcome alone =
            convert_with(1, dir.file("in.tga"), dir.file("out.eps"), c.honour_origin, range);
        ASSERT_EQ(alone.status, CONVERT_OK) << c.what << ": " << alone.reason;
        for (int threads : {2, 3, 5, 9}) {
            Outcome threaded = convert_with(threads, dir.file("in.tga"), dir.file("out.eps"),
                                            c.honour_origin, range);
            expect_same(threaded, alone, std::string(c.what) + ", " + std::to_string(threads));
        }
    }
}

// A file cut short, a stop asked for, and a write that fails, with worker
// threads: the status, the reason and the row hooks are those of one
// thread, and no output is left.
TEST(ConvertThreads, FailuresAndStopsAreThoseOfOneThread) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    TgaFixture image = busy_image(2000, 300, 24);
    Bytes whole = image.build();
    std::size_t data = whole.size() - image.pixels.size();
    constexpr std::size_t ROW = 2000 * 3;
    // Cuts: inside the first chunk, at a chunk's end (85 rows of 12,250
    // bytes of text each), inside a row (its early columns there), and
    // inside the last row, for both stored orders.
    const std::size_t cuts[] = {data + 5 * ROW + 17, data + 85 * ROW, data + 170 * ROW + 2,
                                data + 200 * ROW + ROW / 2, whole.size() - 1};
    for (bool top_first : {false, true}) {
        TgaFixture ordered = image;
        ordered.descriptor = top_first ? 0x20 : 0;
        Bytes file = ordered.build();
        for (std::size_t cut : cuts) {
            write_file(input, Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
            std::string what = std::to_string(cut) + (top_first ? ", top first" : "");
            Outcome alone = convert_with(1, input, output, top_first);
            ASSERT_EQ(alone.status, CONVERT_FAILED) << what;
            EXPECT_EQ(alone.reason, "the image data ends early") << what;
            EXPECT_FALSE(alone.exists) << what;
            for (int threads : {2, 4}) {
                expect_same(convert_with(threads, input, output, top_first), alone,
                            what + ", " + std::to_string(threads));
            }
            // A range that stops short of the missing columns converts.
            const std::int32_t left[] = {0, 0, 99, 4};
            Outcome range_alone = convert_with(1, input, output, false, left);
            expect_same(convert_with(4, input, output, false, left), range_alone, what + ", range");
        }
    }

    write_file(input, whole);
    for (std::int32_t stop : {0, 1, 84, 85, 86, 299}) {
        Outcome alone = convert_with(1, input, output, false, nullptr, stop);
        ASSERT_EQ(alone.status, CONVERT_FAILED) << stop;
        EXPECT_EQ(alone.reason, "the conversion was stopped") << stop;
        expect_same(convert_with(4, input, output, false, nullptr, stop), alone,
                    "stop before " + std::to_string(stop));
    }

    // Write failures: early, in the middle of the rows, and on the last write.
    for (long failing : {1L, 3L, 20L}) {
        SinkFaults faults;
        faults.fail_at_write = failing;
        faults.short_writes = 100000;
        FileFaults installed(faults);
        Outcome threaded = convert_with(4, input, output, false);
        EXPECT_EQ(threaded.status, CONVERT_FAILED) << failing;
        EXPECT_EQ(threaded.reason, "the EPS file cannot be written") << failing;
        EXPECT_FALSE(threaded.exists) << failing;
        ASSERT_FALSE(threaded.rows.empty());
        EXPECT_EQ(threaded.rows.back(), -1) << "rows_done comes last";
    }
}

// An image whose rows are all in its file has its body's disk space
// reserved before the first write, whatever the threads; one whose header
// declares rows the file lacks gets a step ahead of the writes, no more.
TEST(ConvertThreads, TheBodyIsReservedWholeOnlyWhenTheFileHoldsItsRows) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows reserves no disk space ahead of the writes";
#else
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    constexpr std::int32_t WIDTH = 2048, HEIGHT = 1400;  // a body of two steps and more
    const std::int64_t body = eps_hex_text_size(std::int64_t{WIDTH} * 3) * HEIGHT;
    ASSERT_GT(body, 2 * TEXT_RESERVE_STEP);
    Bytes whole = busy_image(WIDTH, HEIGHT, 24).build();
    for (bool cut : {false, true}) {
        std::size_t kept = whole.size() - (cut ? std::size_t{WIDTH} * 3 * (HEIGHT / 2) : 0);
        write_file(input, Bytes(whole.begin(), whole.begin() + static_cast<long>(kept)));
        for (int threads : {0, 1, 4}) {
            std::string what = (cut ? "cut, " : "whole, ") + std::to_string(threads);
            FileFaults installed(SinkFaults{});
            Outcome outcome = convert_with(threads, input, output, false);
            if (!cut) {
                ASSERT_EQ(outcome.status, CONVERT_OK) << what;
                if (installed.record.reserved_before_writes == 0) {
                    GTEST_SKIP() << "the file system here reserves no space";
                }
                EXPECT_EQ(installed.record.reserved_before_writes, body) << what;
            } else {
                EXPECT_EQ(outcome.status, CONVERT_FAILED) << what;
                EXPECT_EQ(outcome.reason, "the image data ends early") << what;
                EXPECT_EQ(installed.record.reserved_before_writes, TEXT_RESERVE_STEP) << what;
            }
        }
    }
#endif
}

// Each allocation of a conversion with worker threads fails in turn (a
// worker's buffers among them): the conversion then keeps to fewer workers
// or to one thread and gives the same document, or fails with no output.
TEST(ConvertThreads, EveryAllocationFailingInTurn) {
    TempDir dir;
    write_file(dir.file("in.tga"), busy_image(2000, 300, 24).build());
    Outcome alone = convert_with(1, dir.file("in.tga"), dir.file("out.eps"), false);
    ASSERT_EQ(alone.status, CONVERT_OK);
    int whole = 0;
    int failed = 0;
    for (long k = 1;; ++k) {
        (void)memory_fail_allocation(k);
        Outcome threaded = convert_with(4, dir.file("in.tga"), dir.file("out.eps"), false);
        long made = memory_fail_allocation(0);
        if (made < k) break;  // no allocation left to fail
        if (threaded.status == CONVERT_OK) {
            EXPECT_TRUE(threaded.document == alone.document) << k;
            EXPECT_TRUE(threaded.rows == alone.rows) << k;
            ++whole;
        } else {
            EXPECT_FALSE(threaded.exists) << k;
            ++failed;
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(failed, 0);
}
