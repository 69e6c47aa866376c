// Micro-benchmarks: hex row emission into a memory sink (bytes per second of
// output) and row reading and unpacking per pixel size (pixels per second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
