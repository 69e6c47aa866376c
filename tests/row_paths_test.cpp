// The row loop's ways of taking a large image: from a pipe row by row (the
// reference: one read a row, as the rows come), from a file row by row, a
// chunk at a time on the caller's thread, and on worker threads. Each gives the same
// status, reason, document and row hooks, for whole files, cut ones and
// stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <tavrel/convert/convert.h>

#include "test_support.h"

namespace tavrel {
namespace {

#ifndef _WIN32
struct Outcome {
    ConvertStatus status = CONVERT_FAILED;
    std::string reason;
    bool exists = false;
    std::string document;
    std::vector<std::int32_t> rows;  // each row hook's row; -1 for rows_done
    std::int32_t stop_before = -1;   // proceed says no before this many rows
};

Outcome convert_with(int threads, const std::string& input, const std::string& output,
                     std::int32_t stop_before) {
    Outcome outcome;
    outcome.stop_before = stop_before;
    ConvertHooks hooks;
    hooks.context = &outcome;
    hooks.row = [](void* context, std::int32_t row) {
        static_cast<Outcome*>(context)->rows.push_back(row);
    };
    hooks.rows_done = [](void* context) { static_cast<Outcome*>(context)->rows.push_back(-1); };
    hooks.proceed = [](void* context) {
        const Outcome& seen = *static_cast<const Outcome*>(context);
        return seen.stop_before < 0 ||
               static_cast<std::int32_t>(seen.rows.size()) < seen.stop_before;
    };
    Conversion conversion;
    conversion.options.threads = threads;
    outcome.status = convert_file(conversion, input.c_str(), output.c_str(), &hooks);
    char buffer[256];
    outcome.reason = convert_failure_text(conversion, buffer, sizeof buffer);
    outcome.exists = file_exists(output);
    if (outcome.exists) outcome.document = read_file(output);
    std::remove(output.c_str());
    return outcome;
}

void expect_same(const Outcome& seen, const Outcome& reference, const std::string& what) {
    EXPECT_EQ(seen.status, reference.status) << what;
    EXPECT_EQ(seen.reason, reference.reason) << what;
    EXPECT_EQ(seen.exists, reference.exists) << what;
    EXPECT_TRUE(seen.document == reference.document) << what;
    EXPECT_TRUE(seen.rows == reference.rows) << what;
}
#endif  // _WIN32

TEST(RowPaths, FileChunksAndWorkersGiveTheRowsOfAPipe) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO, which Windows lacks";
#else
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string fifo = dir.file("fifo.tga");
    std::string output = dir.file("out.eps");
    for (int depth : {24, 32, 16}) {
        TgaFixture image = rgb_image(2000, 300);
        image.pixel_depth = static_cast<std::uint8_t>(depth);
        image.pixels.resize(std::size_t{2000} * 300 * static_cast<std::size_t>(depth / 8));
        for (std::size_t b = 0; b < image.pixels.size(); ++b) {
            image.pixels[b] = static_cast<std::uint8_t>((b * 2654435761u) >> 13);
        }
        Bytes whole = image.build();
        std::size_t data = whole.size() - image.pixels.size();
        std::size_t row = std::size_t{2000} * static_cast<std::size_t>(depth / 8);
        // Whole, then cut inside the first chunk, inside a row and inside the
        // last row; then whole with stops before several rows.
        struct Run {
            std::size_t size;
            std::int32_t stop_before;
        };
        const Run runs[] = {{whole.size(), -1},         {data + 5 * row + 17, -1},
                            {data + 170 * row + 2, -1}, {whole.size() - 1, -1},
                            {whole.size(), 0},          {whole.size(), 1},
                            {whole.size(), 86},         {whole.size(), 299}};
        for (const Run& run : runs) {
            Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(run.size));
            std::string what = std::to_string(depth) + "-bit, " + std::to_string(run.size) +
                               " bytes, stop " + std::to_string(run.stop_before);
            Outcome piped;
            {
                FifoFeeder feeder(fifo, bytes, {});
                piped = convert_with(THREADS_CALLER_ONLY, fifo, output, run.stop_before);
            }
            // The pipe's document names the pipe's output, as the file's does.
            write_file(input, bytes);
            // Rows in order (the caller's thread alone), chunks on the
            // caller's thread (the conversion's choice for an image this
            // small), and workers.
            for (int threads : {THREADS_CALLER_ONLY, THREADS_CONVERSION_CHOOSES, 3}) {
                expect_same(convert_with(threads, input, output, run.stop_before), piped,
                            what + ", " + std::to_string(threads) + " threads");
            }
        }
    }
#endif
}

// Rows of every width through the chunks on the caller's thread, whose
// writes end on a multiple of half a MiB in the output with the rest of a
// row kept for the next: rows far wider than a line, a line wide, and three
// pixels wide (many thousand rows a write), each as the rows in order give
// it.
TEST(RowPaths, ChunksOfEveryRowWidthGiveTheRowsInOrder) {
    TempDir dir;
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    struct Size {
        std::uint16_t width;
        std::uint16_t height;
    };
    for (Size size : {Size{21000, 60}, Size{16, 20000}, Size{3, 60000}}) {
        TgaFixture image = rgb_image(size.width, size.height);
        for (std::size_t b = 0; b < image.pixels.size(); ++b) {
            image.pixels[b] = static_cast<std::uint8_t>((b * 2654435761u) >> 11);
        }
        write_file(input, image.build());
        std::string documents[2];
        int threads[2] = {THREADS_CALLER_ONLY, THREADS_CONVERSION_CHOOSES};
        for (int i = 0; i < 2; ++i) {
            Conversion conversion;
            conversion.options.threads = threads[i];
            ConvertStatus status = convert_file(conversion, input.c_str(), output.c_str(), nullptr);
            ASSERT_EQ(status, CONVERT_OK) << size.width;
            documents[i] = read_file(output);
            std::remove(output.c_str());
        }
        EXPECT_GT(documents[0].size(), std::size_t{1} << 20) << size.width;
        EXPECT_TRUE(documents[1] == documents[0]) << size.width << " x " << size.height;
    }
}

}  // namespace
}  // namespace tavrel
