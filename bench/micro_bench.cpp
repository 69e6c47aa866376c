// Micro-benchmarks: hex row emission into a memory sink (bytes per second of
// output), row reading and unpacking per pixel size (pixels per second), and
// the fused rows per pixel size and feature level (bytes of text a second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/convert/fused_hex.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/image/image_reader.h>

using namespace tavrel;

namespace {

std::int64_t discard(void*, const TextPart* parts, int count) {
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(parts[i].size);
    return total;
}
int no_seek(void*, std::int64_t) {
    return 0;
}

void BM_WriteHexRow(benchmark::State& state) {
    const std::int32_t pixels = static_cast<std::int32_t>(state.range(0));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(pixels) * 3);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 131);
    EpsWriter writer;
    TextSink sink;
    sink.write = discard;
    sink.seek = no_seek;
    if (text_open_sink(writer.stream, sink) != STATUS_OK) state.SkipWithError("open");
    for (auto _ : state) {
        if (eps_write_hex_row(writer, row.data(), pixels, 1) != STATUS_OK)
            state.SkipWithError("write");
    }
    // Output bytes: two digits per byte plus CR LF per 48 bytes.
    std::int64_t lines = (pixels * 3 + 47) / 48;
    state.SetBytesProcessed(state.iterations() * (pixels * 6 + lines * 2));
    (void)text_close(writer.stream);
}
BENCHMARK(BM_WriteHexRow)->Arg(16)->Arg(4096);

// A 4096-pixel-wide image of `bits` per pixel, 64 rows, read row by row.
void BM_ReadRow(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const int width = 4096, height = 64;
    char path[] = "/tmp/tavrel-bench-XXXXXX";
    int fd = mkstemp(path);
    std::vector<std::uint8_t> header = {0,
                                        0,
                                        2,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        width & 255,
                                        width >> 8,
                                        height,
                                        0,
                                        static_cast<std::uint8_t>(bits),
                                        0};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height *
                                     static_cast<std::size_t>(bits / 8));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    if (write(fd, header.data(), header.size()) < 0 ||
        write(fd, pixels.data(), pixels.size()) < 0) {
        state.SkipWithError("fixture");
    }
    close(fd);
    ImageReader reader;
    if (image_open(reader, path) != IMAGE_OK) state.SkipWithError("open");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * 3);
    std::int32_t row = 0;
    for (auto _ : state) {
        if (image_read_row(reader, 0, width - 1, row, out.data()) != STATUS_OK)
            state.SkipWithError("read");
        row = (row + 1) % height;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * width);
    state.SetBytesProcessed(state.iterations() * width * (bits / 8));  // stored bytes
    (void)image_close(reader);
    unlink(path);
}
BENCHMARK(BM_ReadRow)->Arg(16)->Arg(24)->Arg(32);

// Stored 4096-pixel rows of 2, 3 or 4 bytes straight to text, a chunk of
// rows into one text buffer as the conversion takes them (1 MiB of text),
// under the feature cap given (processor.h's levels).
void BM_FusedRows(benchmark::State& state) {
    const int bytes = static_cast<int>(state.range(0));
    const ProcessorFeatures earlier = processor_feature_cap();
    processor_cap_features(static_cast<ProcessorFeatures>(state.range(1)));
    const std::int32_t width = 4096;
    const int rows = 40;
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(width) * rows *
                                     static_cast<std::size_t>(bytes));
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 131);
    const std::int64_t row_text = eps_hex_text_size(std::int64_t{width} * 3);
    std::vector<char> text(static_cast<std::size_t>(row_text * rows));
    for (auto _ : state) {
        char* out = text.data();
        for (int row = 0; row < rows; ++row) {
            out = detail::fused_hex_row(
                stored.data() + static_cast<std::size_t>(row * width * bytes), bytes, width, out);
        }
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * row_text * rows);
    processor_cap_features(earlier);
}
BENCHMARK(BM_FusedRows)->ArgsProduct({{2, 3, 4}, {0, 2, 3, 4}});

}  // namespace

BENCHMARK_MAIN();
