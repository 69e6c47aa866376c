// The worker rows against one thread, in the cases where a threaded
// conversion could part from it unseen: row counts one past a whole number
// of chunks, callers without hooks or with a proceed hook alone, inputs that
// cannot be read at positions (a FIFO) or that sit on descriptor 0, a file
// cut only past the converted columns, and a system that starts no thread
// or fewer than asked. Each threaded conversion gives the one-thread bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/convert/convert_rows.h>

#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace tavrel;

namespace {

std::string reason_of(const Conversion& conversion) {
    char buffer[256];
    return convert_failure_text(conversion, buffer, sizeof buffer);
}

// What a conversion gave: its status, reason and output (empty when none).
struct Result {
    ConvertStatus status = CONVERT_FAILED;
    std::string reason;
    bool exists = false;
    std::string document;
};

bool operator==(const Result& a, const Result& b) {
    return a.status == b.status && a.reason == b.reason && a.exists == b.exists &&
           a.document == b.document;
}

std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << convert_status_name(r.status) << " '" << r.reason << "' "
               << (r.exists ? "output of " + std::to_string(r.document.size()) + " bytes"
                            : "no output");
}

// How the caller watches: no hooks at all, a proceed hook alone, or every hook.
enum class Hooks { none, proceed_only, all };

struct Options {
    int threads = 1;
    bool honour_origin = false;
    Hooks hooks = Hooks::all;
    std::vector<std::int32_t> range;  // first column, first row, last column, last row
};

Result convert(const std::string& input, const std::string& output, const Options& options) {
    long rows_seen = 0;
    ConvertHooks hooks;
    hooks.context = &rows_seen;
    hooks.proceed = [](void*) { return true; };
    if (options.hooks == Hooks::all) {
        hooks.row = [](void* context, std::int32_t) { ++*static_cast<long*>(context); };
        hooks.rows_done = [](void*) {};
    }
    const ConvertHooks* given = options.hooks == Hooks::none ? nullptr : &hooks;
    Conversion conversion;
    conversion.options.threads = options.threads;
    conversion.options.honour_origin = options.honour_origin;
    Result result;
    result.status = convert_open(conversion, input.c_str());
    if (result.status == CONVERT_OK) {
        const std::vector<std::int32_t>& r = options.range;
        result.status =
            r.empty() ? convert_to(conversion, output.c_str(), given)
                      : convert_image(conversion, output.c_str(), r[0], r[1], r[2], r[3], given);
    }
    result.reason = reason_of(conversion);
    convert_close(conversion);
    result.exists = file_exists(output);
    if (result.exists) result.document = read_file(output);
    std::remove(output.c_str());
    return result;
}

// Every byte differs from its neighbours', so that a row out of place shows.
TgaFixture busy(std::uint16_t width, std::uint16_t height, std::uint8_t descriptor = 0) {
    TgaFixture fixture = rgb_image(width, height);
    fixture.descriptor = descriptor;
    for (std::size_t b = 0; b < fixture.pixels.size(); ++b) {
        fixture.pixels[b] = static_cast<std::uint8_t>((b * 2654435761u) >> 11);
    }
    return fixture;
}

}  // namespace

// A 2000-column 24-bit row is 12,250 bytes of text, and a chunk holds 85 of
// them: 171 and 256 rows are one past two and three chunks, so the last
// chunk holds one row. Callers without hooks, or with a proceed hook alone,
// get the same document as those that watch every row.
TEST(WorkerRows, RowCountsAndHooksGiveTheOneThreadBytes) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    struct Case {
        const char* what;
        TgaFixture image;
        bool honour_origin;
    };
    const Case cases[] = {
        {"2000 x 171", busy(2000, 171), false},
        {"2000 x 256", busy(2000, 256), false},
        {"2000 x 256, top first, honoured", busy(2000, 256, 0x20), true},
        {"2000 x 86", busy(2000, 86), false},
    };
    for (const Case& c : cases) {
        write_file(input, c.image.build());
        Options alone;
        alone.honour_origin = c.honour_origin;
        Result expected = convert(input, output, alone);
        ASSERT_EQ(expected.status, CONVERT_OK) << c.what;
        // The one-thread document holds every row: its size is the header
        // and trailer around rows x 12,250 bytes of text.
        EXPECT_GT(expected.document.size(), std::size_t{c.image.height} * 12250) << c.what;
        for (int threads : {2, 3, 4}) {
            for (Hooks hooks : {Hooks::all, Hooks::none, Hooks::proceed_only}) {
                Options threaded = alone;
                threaded.threads = threads;
                threaded.hooks = hooks;
                EXPECT_EQ(convert(input, output, threaded), expected)
                    << c.what << ", " << threads << " threads, hooks " << static_cast<int>(hooks);
            }
        }
    }
}

// A file cut inside its last row's columns past those converted: the rows
// of the range are whole, and the range converts, on threads as on one.
TEST(WorkerRows, ACutPastTheConvertedColumns) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    for (std::uint8_t descriptor : {std::uint8_t{0}, std::uint8_t{0x20}}) {
        Bytes file = busy(2000, 300, descriptor).build();
        file.resize(file.size() - 3 * 500);  // the last 500 pixels of the last stored row
        write_file(input, file);
        Options alone;
        alone.honour_origin = descriptor != 0;
        alone.range = {0, 0, 1400, 299};
        Result expected = convert(input, output, alone);
        ASSERT_EQ(expected.status, CONVERT_OK) << expected;
        for (int threads : {2, 4}) {
            Options threaded = alone;
            threaded.threads = threads;
            EXPECT_EQ(convert(input, output, threaded), expected) << threads;
        }
        // The columns that are missing fail the whole image, as on one thread.
        alone.range = {0, 0, 1999, 299};
        Result whole = convert(input, output, alone);
        EXPECT_EQ(whole.status, CONVERT_FAILED);
        EXPECT_EQ(whole.reason, "the image data ends early");
        Options threaded = alone;
        threaded.threads = 4;
        EXPECT_EQ(convert(input, output, threaded), whole);
    }
}

// A system that starts no thread, or fewer than asked: the rows go on the
// threads there are, or in order on the caller's, with the same bytes, and
// nothing waits for a worker that never started.
TEST(WorkerRows, ThreadsTheSystemRefuses) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    write_file(input, busy(2000, 256).build());
    Result expected = convert(input, output, Options{});
    ASSERT_EQ(expected.status, CONVERT_OK);
    for (int allowed : {0, 1, 2}) {
        threads_refuse_after(allowed);
        Options threaded;
        threaded.threads = 5;
        Result got = convert(input, output, threaded);
        threads_refuse_after(-1);
        EXPECT_EQ(got, expected) << allowed << " threads let start";
    }
}

// Inputs the workers cannot read at positions, or whose descriptor is 0:
// a FIFO converts in order; a file opened on descriptor 0 (standard input
// closed) is read on threads like any other.
TEST(WorkerRows, AFifoAndDescriptorZero) {
#ifdef _WIN32
    GTEST_SKIP() << "needs FIFOs and closing standard input in a child, which Windows lacks";
#else
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    Bytes image = busy(2000, 171).build();
    write_file(input, image);
    Result expected = convert(input, output, Options{});
    ASSERT_EQ(expected.status, CONVERT_OK);
    {
        FifoFeeder feeder(dir.file("fifo.tga"), image, {});
        Options threaded;
        threaded.threads = 4;
        EXPECT_EQ(convert(dir.file("fifo.tga"), output, threaded), expected);
    }
    write_file(dir.file("expected.eps"), expected.document);
    GTEST_FLAG_SET(death_test_style, DEATH_TEST_STYLE);
    EXPECT_EXIT(
        {
            ::close(0);
            Options threaded;
            threaded.threads = 4;
            Result got = convert(input, output, threaded);
            std::exit(got.status == CONVERT_OK &&
                              got.document == read_file(dir.file("expected.eps"))
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// Every block a conversion takes is given back, whichever way it ends: on
// worker threads (whole, cut short, stopped, refused threads, an allocation
// refused), on one thread, and through records opened twice (a reader, a
// conversion, a stream), so that a leak shows without a sanitizer too.
TEST(WorkerRows, NothingHeldAfterwards) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string cut = dir.file("cut.tga");
    std::string output = dir.file("out.eps");
    Bytes image = busy(2000, 256).build();
    write_file(input, image);
    write_file(cut, Bytes(image.begin(), image.begin() + static_cast<long>(image.size() / 2)));
    long before = memory_blocks_held();
    for (int threads : {1, 4}) {
        Options options;
        options.threads = threads;
        EXPECT_EQ(convert(input, output, options).status, CONVERT_OK);
        EXPECT_EQ(memory_blocks_held(), before) << threads << " threads, whole";
        EXPECT_EQ(convert(cut, output, options).status, CONVERT_FAILED);
        EXPECT_EQ(memory_blocks_held(), before) << threads << " threads, cut";
    }
    threads_refuse_after(1);
    Options four;
    four.threads = 4;
    EXPECT_EQ(convert(input, output, four).status, CONVERT_OK);
    threads_refuse_after(-1);
    EXPECT_EQ(memory_blocks_held(), before) << "threads refused";
    for (long k : {1L, 3L, 6L, 9L}) {
        (void)memory_fail_allocation(k);
        (void)convert(input, output, four);
        (void)memory_fail_allocation(0);
        EXPECT_EQ(memory_blocks_held(), before) << "allocation " << k << " refused";
    }
    {
        Conversion conversion;
        conversion.options.threads = 4;
        ASSERT_EQ(convert_open(conversion, input.c_str()), CONVERT_OK);
        ASSERT_EQ(convert_open(conversion, input.c_str()), CONVERT_OK);
        EXPECT_EQ(convert_to(conversion, output.c_str(), nullptr), CONVERT_OK);
        convert_close(conversion);
        ImageReader reader;
        ASSERT_EQ(image_open(reader, input.c_str()), IMAGE_OK);
        ASSERT_EQ(image_open(reader, cut.c_str()), IMAGE_OK);
        TextStream stream;
        ASSERT_EQ(text_open_file(stream, output.c_str()), STATUS_OK);
        EXPECT_EQ(text_close(stream), STATUS_OK);
        EXPECT_NE(text_open_file(stream, dir.file("none/out.eps").c_str()), STATUS_OK);
    }
    EXPECT_EQ(memory_blocks_held(), before) << "records opened twice";
}

// The conversion's own choice for a large image (over 16 MiB of text): one
// worker for 24-bit rows where there are two processors or more, none for
// 16-bit rows in the default layout, which are faster on the caller's
// thread alone; the same document either way.
TEST(WorkerRows, TheConversionsOwnChoice) {
    if (processor_count() < detail::THREADED_PROCESSORS_LEAST) {
        GTEST_SKIP() << "one processor: the conversion starts no worker for any image";
    }
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    struct Case {
        int depth;
        int workers;
    };
    for (Case c : {Case{24, 1}, Case{16, 0}}) {
        TgaFixture image = busy(2048, 1400);
        image.pixel_depth = static_cast<std::uint8_t>(c.depth);
        image.pixels.resize(std::size_t{2048} * 1400 * static_cast<std::size_t>(c.depth / 8));
        write_file(input, image.build());
        Result alone = convert(input, output, Options{});
        (void)threads_started();
        Options chosen;
        chosen.threads = THREADS_CONVERSION_CHOOSES;
        EXPECT_EQ(convert(input, output, chosen), alone) << c.depth << "-bit";
        EXPECT_EQ(threads_started(), c.workers) << c.depth << "-bit";
    }
}
