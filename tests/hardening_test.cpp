// Hardening: injected write faults over whole conversions, a really full disk,
// interrupts, and a table of hostile files and names. In every case tavrel
// ends by itself with a complete EPS file or none, and its input unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/convert/convert_rows.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/frontend/command_line.h>
#include <tavrel/image/image_reader.h>

#include "test_seams.h"
#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#endif

using namespace tavrel;

namespace {

// Runs tavrel in this process with the console captured.
int convert_in_process(const std::string& input, const std::string& output, std::string* console) {
    ConsoleCapture capture;
    std::vector<std::string> arguments = {"tavrel", input, output};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    int status = tavrel_main(3, argv.data());
    *console = capture.text();
    return status;
}

const std::string FAILED_TAIL = "\r\n\aError making EPS file";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct FaultCase {
    const char* what;
    SinkFaults faults;
    bool each_write = false;  // every write call its own sink write
};

// Each fault must end in "Error making EPS file", status 1, no output, the
// input untouched, and nothing written after the failed write; returns
// whether the conversion succeeded instead.
bool run_with_fault(const TempDir& dir, const std::string& input_bytes, const FaultCase& fault) {
    std::string console;
    int status = 0;
    SinkRecord record;
    {
        FileFaults faults(fault.faults, fault.each_write);
        status = convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console);
        record = faults.record;
    }
    EXPECT_EQ(read_file(dir.file("in.pix")), input_bytes) << fault.what;
    EXPECT_TRUE(record.closed) << fault.what;
    EXPECT_EQ(record.writes_after_failure, 0) << fault.what;
    if (status == EXIT_CONVERTED) return true;
    EXPECT_EQ(status, EXIT_CONVERSION_FAILED) << fault.what;
    EXPECT_TRUE(ends_with(console, FAILED_TAIL)) << fault.what;
    EXPECT_FALSE(file_exists(dir.file("out.eps"))) << fault.what;
    return false;
}

// Writes `image` as dir/in.pix and converts it without faults; returns the
// EPS file's bytes (out.eps is removed again) and the input's.
std::pair<std::string, std::string> reference_conversion(const TempDir& dir, const Bytes& image) {
    std::string input(image.begin(), image.end());
    write_file(dir.file("in.pix"), input);
    std::string console;
    EXPECT_EQ(convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console), 0);
    std::string reference = read_file(dir.file("out.eps"));
    ::unlink(dir.file("out.eps").c_str());
    return {reference, input};
}

}  // namespace

TEST(WriteFaults, EveryWriteCallOfAConversion) {
    TempDir dir;
    // Rows of 60 bytes: two lines each.
    auto [reference, input] = reference_conversion(dir, rgb_image(20, 3).build());
    std::string console;
    long k = 1;
    SinkFaults faults;
    do {
        faults.fail_at_write = k++;
    } while (!run_with_fault(dir, input, FaultCase{"write call", faults, true}));
    // Header 5, prologue 6, 3 rows (one write each), trailer 3.
    EXPECT_EQ(k - 1, 5 + 6 + 3 + 3 + 1);
    EXPECT_TRUE(read_file(dir.file("out.eps")) == reference);

    // The console tells how far each conversion came: no row counter for a
    // failure before the rows, the rows up to the failed one, or every row;
    // no row is converted after a failure.
    for (long write = 1; write <= 17; ++write) {
        faults.fail_at_write = write;
        FileFaults installed(faults, true);
        ASSERT_EQ(convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console), 1);
        long rows = write <= 11 ? 0 : std::min(write - 11, 3L);
        std::string counter;
        for (long row = 0; row < rows; ++row) counter += "\rLine " + std::to_string(row) + " ";
        if (write > 11) counter += "\r\n";
        EXPECT_EQ(console, BANNER + counter + FAILED_TAIL) << "write " << write;
        EXPECT_EQ(console.find("\rLine " + std::to_string(rows)), std::string::npos)
            << "write " << write;
    }
}

// A conversion large enough for the wide buffer: its k-th write to the disk
// fails, for every k, and so does the close. Each is reported, and nothing
// written after it reaches the file.
TEST(WriteFaults, EveryWriteOfALargeBodyAndTheClose) {
    TempDir dir;
    Bytes image = rgb_image(4096, 40).build();  // about 1 MB of output: several writes
    std::string input(image.begin(), image.end());
    write_file(dir.file("in.pix"), input);
    long k = 1;
    SinkFaults faults;
    do {
        faults.fail_at_write = k++;
    } while (!run_with_fault(dir, input, FaultCase{"disk write", faults}));
    EXPECT_GT(k, 2);
    SinkFaults close_fails;
    close_fails.fail_close = true;
    EXPECT_FALSE(run_with_fault(dir, input, FaultCase{"close", close_fails}));
}

// Writes that take only part of what they are given, and a disk slower than
// the converter: the file is the same byte for byte, and no buffer changed
// while it was being written.
TEST(WriteFaults, ShortAndSlowWritesGiveTheSameFile) {
    TempDir dir;
    TgaFixture varied = rgb_image(4096, 100);  // about 2.5 MB: several wide buffers
    // No two rows alike, so that a buffer overwritten too early shows.
    for (std::size_t i = 0; i < varied.pixels.size(); ++i) {
        varied.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    auto [reference, input] = reference_conversion(dir, varied.build());
    std::string console;
    struct Case {
        const char* what;
        std::size_t short_writes;
        int delay_microseconds;
    };
    for (const Case& c : {Case{"7-byte writes", 7, 0},
                          Case{"writes one byte short of a buffer", TEXT_BUFFER_SIZE - 1, 0},
                          Case{"a slow disk", 0, 5000}, Case{"slow and short", 100000, 500}}) {
        SinkFaults faults;
        faults.short_writes = c.short_writes;
        faults.delay_microseconds = c.delay_microseconds;
        SinkRecord record;
        int status = 0;
        {
            FileFaults installed(faults);
            status = convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console);
            record = installed.record;
        }
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_TRUE(read_file(dir.file("out.eps")) == reference) << c.what;
        EXPECT_FALSE(record.buffer_changed) << c.what;
    }
}

// Another file put in the output's place while the conversion runs is not
// the output: when the conversion then fails, that file stays.
TEST(WriteFaults, AFileThatReplacedTheOutputIsNeverRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "puts a file in the place of one that is open, which Windows refuses";
#endif
    TempDir dir;
    Bytes image = rgb_image(20, 3).build();
    std::string input(image.begin(), image.end());
    write_file(dir.file("in.pix"), input);
    write_file(dir.file("decoy"), std::string("someone else's file"));
    SinkFaults faults;
    faults.fail_at_write = 12;  // the first row's
    faults.at_failure = [&dir] {
        std::error_code error;  // replaces the open output, on Windows too
        std::filesystem::rename(dir.file("decoy"), dir.file("out.eps"), error);
        ASSERT_FALSE(error) << error.message();
    };
    std::string console;
    {
        FileFaults installed(faults, true);
        EXPECT_EQ(convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console), 1);
    }
    EXPECT_EQ(read_file(dir.file("out.eps")), "someone else's file");
    EXPECT_EQ(read_file(dir.file("in.pix")), input);
}

namespace {

// A sparse TGA file: the header of a width x height image of `depth` bits,
// every pixel byte zero but those of `tail` written at the file's end.
#ifndef _WIN32
void write_sparse_image(const std::string& path, std::uint16_t width, std::uint16_t height,
                        std::uint8_t depth, const Bytes& tail) {
    TgaFixture header = rgb_image(0, 0);
    header.width = width;
    header.height = height;
    header.pixel_depth = depth;
    Bytes bytes = header.build();
    std::int64_t size = 18 + std::int64_t{width} * height * ((depth + 7) / 8);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(),
                     static_cast<off_t>(size) - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
}
#endif  // _WIN32

}  // namespace

// A conversion whose output passes 4 GiB (65535 x 11000 one-byte pixels:
// 4.4 GB of text), the middle of it left as a hole so that it needs no disk:
// every file position is 64-bit, on 32-bit builds too.
TEST(LargeFiles, AnOutputPastFourGiB) {
#ifdef _WIN32
    GTEST_SKIP() << "needs sparse files (ftruncate past the end), which Windows lacks";
#else
    TempDir dir;
    constexpr std::uint16_t WIDTH = 65535;
    constexpr std::uint16_t HEIGHT = 11000;
    Bytes last_row(WIDTH);
    for (std::size_t i = 0; i < last_row.size(); ++i) {
        last_row[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    write_sparse_image(dir.file("in.pix"), WIDTH, HEIGHT, 8, last_row);
    SinkFaults faults;
    faults.hole_from = 1 << 20;
    faults.hole_to = (std::int64_t{4} << 30) + (std::int64_t{60} << 20);
    std::string console;
    {
        FileFaults installed(faults);
        ASSERT_EQ(convert_in_process(dir.file("in.pix"), dir.file("out.eps"), &console), 0)
            << console;
    }
    // One-byte pixels with the 16-bit default layout: red 0, green bits 5-7,
    // blue bits 0-4, neither expanded.
    std::vector<std::uint8_t> rgb;
    for (std::uint8_t byte : last_row) {
        rgb.insert(rgb.end(), {0, static_cast<std::uint8_t>((byte & 0x03E0) >> 5),
                               static_cast<std::uint8_t>(byte & 0x1F)});
    }
    std::string tail = plain_hex(rgb) + "grestore \r\nshowpage\r\n";
    int fd = open(dir.file("out.eps").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    std::string head(4096, '\0');
    ASSERT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    std::string end(tail.size(), '\0');
    ASSERT_EQ(pread(fd, end.data(), end.size(), info.st_size - static_cast<off_t>(end.size())),
              static_cast<ssize_t>(end.size()));
    close(fd);
    std::size_t rows_start = head.find("false 3 colorimage \r\n");
    ASSERT_NE(rows_start, std::string::npos);
    rows_start += 21;
    EXPECT_EQ(static_cast<std::int64_t>(info.st_size),
              static_cast<std::int64_t>(rows_start) +
                  std::int64_t{HEIGHT} * eps_hex_text_size(WIDTH * 3) + 21);
    EXPECT_GT(static_cast<std::int64_t>(info.st_size), std::int64_t{4} << 30);
    EXPECT_NE(head.find("\r\n%%BoundingBox: 72.00 72.00 540.00 133.37"), std::string::npos);
    EXPECT_TRUE(end == tail);
#endif
}

// An input whose last row starts past 4 GiB: read where it is.
TEST(LargeFiles, AnInputWhoseLastRowStartsPastFourGiB) {
#ifdef _WIN32
    GTEST_SKIP() << "needs sparse files (ftruncate past the end), which Windows lacks";
#else
    TempDir dir;
    constexpr std::uint16_t WIDTH = 65535;
    constexpr std::uint16_t HEIGHT = 16400;  // row 16399 starts at 4,298,833,878
    Bytes last_row(std::size_t{WIDTH} * 4);
    for (std::size_t i = 0; i < last_row.size(); ++i) {
        last_row[i] = static_cast<std::uint8_t>(i * 13 + i / 4);
    }
    write_sparse_image(dir.file("big.tga"), WIDTH, HEIGHT, 32, last_row);
    ImageReader reader;
    ASSERT_EQ(image_open(reader, dir.file("big.tga").c_str()), IMAGE_OK);
    std::vector<std::uint8_t> out(std::size_t{WIDTH} * 3);
    ASSERT_EQ(image_read_row(reader, 0, WIDTH - 1, HEIGHT - 1, out.data()), STATUS_OK);
    for (std::size_t x = 0; x < WIDTH; ++x) {
        const std::uint8_t* stored = last_row.data() + 4 * x;  // blue, green, red, ignored
        ASSERT_EQ(out[3 * x], stored[2]) << x;
        ASSERT_EQ(out[3 * x + 1], stored[1]) << x;
        ASSERT_EQ(out[3 * x + 2], stored[0]) << x;
    }
    ASSERT_EQ(image_read_row(reader, 0, WIDTH - 1, 0, out.data()), STATUS_OK);  // and back
    EXPECT_EQ(out[0] | out[WIDTH * 3 - 1], 0);
#endif
}

// Whether tavrel's own choice puts a large image's rows on worker threads
// here: it keeps to one thread on one processor.
bool workers_here() {
    return processor_count() >= detail::THREADED_PROCESSORS_LEAST;
}

// A small tmpfs: outputs just below, at and above its capacity, from rows
// in order (a 64 KiB disk) and from worker threads (images of more than
// 16 MiB of text on a 17 MiB disk).
TEST(FullDisk, CompleteFileOrNone) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a tmpfs mount, POSIX users, which Windows lacks";
#else
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    struct Disk {
        const char* size;
        long capacity;
        std::uint16_t width;
        int rows_from, rows_to, rows_step;
    };
    // Rows of 16 pixels are one 98-byte line, of 2048 pixels 12,544 bytes;
    // the header and trailer are ~300 bytes.
    const Disk disks[] = {{"64k", 64 * 1024, 16, 640, 700, 3},
                          {"17m", 17 * 1024 * 1024, 2048, 1389, 1453, 8}};
    for (const Disk& d : disks) {
        bool threaded = d.width == 2048;
        if (threaded && !workers_here()) {
            std::printf("the 17 MiB disk skipped: one processor, rows in order\n");
            continue;
        }
        TempDir dir;
        std::string disk = dir.file("disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        std::string options = std::string("size=") + d.size;
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        // The reference conversions are written under the same name on a roomy disk.
        ASSERT_EQ(mkdir(dir.file("ref").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("ref/disk").c_str(), 0755), 0);
        int complete = 0;
        int refused = 0;
        for (int rows = d.rows_from; rows <= d.rows_to; rows += d.rows_step) {
            Bytes image = rgb_image(d.width, static_cast<std::uint16_t>(rows)).build();
            write_file(dir.file("in.pix"), image);
            write_file(dir.file("ref/in.pix"), image);
            RunResult reference =
                run_program({TAVREL_PATH, "in.pix", "disk/out.eps"}, dir.file("ref"));
            ASSERT_EQ(reference.exit_status, 0);
            std::string expected = read_file(dir.file("ref/disk/out.eps"));
            RunResult result = run_program({TAVREL_PATH, "in.pix", "disk/out.eps"}, dir.path());
            long size = static_cast<long>(expected.size());
            if (result.exit_status == 0) {
                EXPECT_LE(size, d.capacity) << rows;
                EXPECT_TRUE(read_file(disk + "/out.eps") == expected) << rows;
                EXPECT_TRUE(result.output == reference.output) << rows;
                ++complete;
            } else {
                EXPECT_EQ(result.exit_status, 1) << rows;
                EXPECT_GT(size, d.capacity - 4096) << rows;
                EXPECT_TRUE(ends_with(result.output, FAILED_TAIL)) << rows;
                EXPECT_FALSE(file_exists(disk + "/out.eps")) << rows;
                ++refused;
            }
            ::unlink((disk + "/out.eps").c_str());
        }
        umount(disk.c_str());
        EXPECT_GT(complete, 0) << d.size;
        EXPECT_GT(refused, 0) << d.size;
    }
#endif
}

// The console is a pipe nobody reads: once it is full, tavrel blocks in the
// middle of the conversion, its output half written; then the signal comes.
TEST(Interrupts, PartialOutputIsRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX signals, which Windows lacks";
#else
    // Rows in order, then (where there are processors for them) worker
    // threads: 49 MB of text, the signal handled on tavrel's own thread.
    struct Image {
        std::uint16_t width, height;
    };
    for (Image image : {Image{1, 60000}, Image{200, 40000}}) {
        if (image.width == 200 && !workers_here()) {
            std::printf("the threaded image skipped: one processor, rows in order\n");
            continue;
        }
        for (int signal_number : {SIGINT, SIGTERM}) {
            TempDir dir;
            write_file(dir.file("in.pix"), rgb_image(image.width, image.height).build());
            int console = -1;
            pid_t child = start_with_piped_console(dir.path(), {TAVREL_PATH, "in.pix"}, &console);
            ASSERT_GT(child, 0);
            for (int i = 0; i < 500 && !file_exists(dir.file("in.eps")); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(file_exists(dir.file("in.eps")));
            kill(child, signal_number);
            int status = 0;
            waitpid(child, &status, 0);
            close(console);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
            EXPECT_FALSE(file_exists(dir.file("in.eps"))) << signal_number;
        }
    }
#endif
}

// SIGTERM at every moment of a conversion (start-up, the output's creation,
// its header, the rows, the end): each run leaves the complete file or none,
// never an empty or partial one. A signal that comes once the document is
// complete, before the process has ended, may leave it: it is complete. The
// sweep spans the conversion's own measured time, on a fast machine or a
// slow one.
TEST(Interrupts, AnInterruptAtAnyMomentLeavesACompleteFileOrNone) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX signals, which Windows lacks";
#else
    // Rows in order, then (where there are processors for them) worker
    // threads: 24 MiB of text.
    for (int side : {1024, 2048}) {
        if (side == 2048 && !workers_here()) {
            std::printf("the threaded image skipped: one processor, rows in order\n");
            continue;
        }
        TempDir dir;
        auto edge = static_cast<std::uint16_t>(side);
        write_file(dir.file("in.pix"), rgb_image(edge, edge).build());
        // The conversion's time: the least of three runs (the first may be cold).
        std::int64_t took = INT64_MAX;
        for (int run = 0; run < 3; ++run) {
            auto started = std::chrono::steady_clock::now();
            RunResult done = run_program({TAVREL_PATH, "in.pix"}, dir.path());
            took =
                std::min<std::int64_t>(took, std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
            ASSERT_EQ(done.exit_status, 0);
        }
        std::string reference = read_file(dir.file("in.eps"));
        ::unlink(dir.file("in.eps").c_str());
        const int STEPS = side == 1024 ? 300 : 100;
        std::int64_t span = took + took / 5;
        int interrupted = 0;
        for (int step = 0; step <= STEPS; ++step) {
            std::int64_t delay = span * step / STEPS;
            int console = -1;
            pid_t child = start_with_piped_console(dir.path(), {TAVREL_PATH, "in.pix"}, &console);
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            kill(child, SIGTERM);
            int status = 0;
            waitpid(child, &status, 0);
            close(console);
            if (file_exists(dir.file("in.eps"))) {
                EXPECT_TRUE(read_file(dir.file("in.eps")) == reference)
                    << side << ", " << delay << " us";
                ::unlink(dir.file("in.eps").c_str());
            }
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0) << side << ", " << delay << " us";
                continue;
            }
            ++interrupted;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                << side << ", " << delay << " us";
        }
        EXPECT_GT(interrupted, 0) << side;
    }
#endif
}

namespace {

struct Hostile {
    std::string what;
    Bytes file;
    int exit_status;  // 0: a complete EPS file; otherwise none
};

Hostile with_block(std::string what, int bytes_per_pixel, std::uint8_t depth, std::uint32_t red,
                   std::uint32_t green, std::uint32_t blue, std::int16_t numerator,
                   std::int16_t denominator, int exit_status) {
    TgaFixture fixture = rgb_image(3, 2);
    fixture.pixel_depth = depth;
    fixture.pixels.assign(static_cast<std::size_t>(3 * 2 * bytes_per_pixel), 0x5A);
    fixture.id_field = layout_block(bytes_per_pixel, red, green, blue, numerator, denominator);
    return {std::move(what), fixture.build(), exit_status};
}

std::vector<Hostile> hostile_files() {
    std::vector<Hostile> cases;
    // Every truncation point of a file with an ID field, a colour map and pixels.
    TgaFixture full = rgb_image(2, 2);
    full.id_field = Bytes(5, 'i');
    full.colour_map_length = 3;
    full.colour_map_entry_bits = 24;
    Bytes whole = full.build();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        int expected = size < 18 + 5 ? 3 : 1;  // header or ID field cut: refused; later: failed
        cases.push_back({"cut at " + std::to_string(size),
                         Bytes(whole.begin(), whole.begin() + static_cast<long>(size)), expected});
    }
    cases.push_back({"whole", whole, 0});
    // Masks.
    cases.push_back(with_block("zero mask", 3, 24, 0xFF0000, 0, 0xFF, 800, 1024, 3));
    cases.push_back(with_block("overlapping masks", 3, 24, 0xFFFF00, 0x00FFFF, 0xFF, 800, 1024, 0));
    cases.push_back(with_block("bit 31", 4, 32, 0x80000000u, 0xFF00, 0xFF, 800, 1024, 0));
    cases.push_back(with_block("16-bit full masks", 2, 16, 0xFFFF, 0xFFFF, 0x8000, 800, 1024, 0));
    // Aspects.
    for (std::int16_t denominator : {std::int16_t{4097}, std::int16_t{4098}, std::int16_t{32767},
                                     std::int16_t{-32768}, std::int16_t{-1}}) {
        cases.push_back(with_block("denominator " + std::to_string(denominator), 3, 24, 0xFF0000,
                                   0xFF00, 0xFF, 800, denominator, 0));
    }
    for (std::int16_t numerator : {std::int16_t{0}, std::int16_t{-800}, std::int16_t{-32768}}) {
        cases.push_back(with_block("numerator " + std::to_string(numerator), 3, 24, 0xFF0000,
                                   0xFF00, 0xFF, numerator, 1024, 0));
    }
    cases.push_back(with_block("denominator 0", 3, 24, 0xFF0000, 0xFF00, 0xFF, 800, 0, 3));
    // Depths: pixels of 0 bytes carry no picture and pixels over 4 bytes no
    // pixel word can hold: both refused.
    for (int depth : {0, 1, 7, 9, 33, 40, 255}) {
        TgaFixture fixture = rgb_image(3, 2);
        fixture.pixel_depth = static_cast<std::uint8_t>(depth);
        fixture.pixels.assign(static_cast<std::size_t>(3 * 2 * ((depth + 7) / 8)), 0x33);
        cases.push_back(
            {"depth " + std::to_string(depth), fixture.build(), depth > 32 || depth == 0 ? 3 : 0});
    }
    // Sizes with little data.
    for (auto [width, height, expected] :
         {std::tuple{0, 5, 3}, std::tuple{5, 0, 0}, std::tuple{65535, 1, 1},
          std::tuple{1, 65535, 1}, std::tuple{65535, 65535, 1}, std::tuple{0, 0, 3}}) {
        TgaFixture fixture = rgb_image(0, 0);
        fixture.width = static_cast<std::uint16_t>(width);
        fixture.height = static_cast<std::uint16_t>(height);
        fixture.pixels = Bytes(100, 1);
        cases.push_back({"size " + std::to_string(width) + "x" + std::to_string(height),
                         fixture.build(), expected});
    }
    // Found by fuzzing: 0-bit pixels at the largest size would ask for gigabytes
    // of black from 18 bytes; refused at once.
    TgaFixture no_bits = rgb_image(0, 0);
    no_bits.width = no_bits.height = 65535;
    no_bits.pixel_depth = 0;
    cases.push_back({"0-bit pixels, 65535 x 65535", no_bits.build(), 3});
    // A colour map that puts the pixels past the end of the file.
    TgaFixture far_map = rgb_image(2, 2);
    far_map.colour_map_length = 65535;
    far_map.colour_map_entry_bits = 32;
    Bytes far = far_map.build();
    far.resize(18 + 100);
    cases.push_back({"colour map past the end", far, 1});
    // A box that cannot fit its placeholder line: refused before the output.
    TgaFixture tall = rgb_image(1, 1000);  // 1000 x 32767 x 468 points high: 14 digits
    tall.id_field = layout_block(3, 0xFF0000, 0xFF00, 0xFF, 32767, 1);
    cases.push_back({"box too wide", tall.build(), 3});
    return cases;
}

}  // namespace

TEST(HostileFiles, CompleteFileOrNoneAndTheStatusChosen) {
    TempDir dir;
    for (const Hostile& c : hostile_files()) {
        write_file(dir.file("in.pix"), c.file);
        RunResult result = run_program({TAVREL_PATH, "in.pix"}, dir.path());
        EXPECT_EQ(result.exit_status, c.exit_status) << c.what;
        EXPECT_EQ(read_file(dir.file("in.pix")), std::string(c.file.begin(), c.file.end()));
        if (c.exit_status == 0) {
            std::string eps = read_file(dir.file("in.eps"));
            EXPECT_EQ(eps.rfind("%!PS-Adobe-2.0 EPSF-1.2 \r\n", 0), 0u) << c.what;
            EXPECT_TRUE(ends_with(eps, "grestore \r\nshowpage\r\n")) << c.what;
            EXPECT_EQ(eps.find("%%BoundingBox:" + std::string(33, ' ')), std::string::npos)
                << c.what;
        } else {
            EXPECT_FALSE(file_exists(dir.file("in.eps"))) << c.what;
        }
        ::unlink(dir.file("in.eps").c_str());
    }
}

TEST(HostileNames, OutputNames) {
    struct Case {
        std::string output;
        int exit_status;
        int windows_exit_status;  // Windows refuses control characters in names
    };
    TempDir dir;
    write_file(dir.file("in.pix"), rgb_image(2, 2).build());
    const Case cases[] = {
        {"line\nbreak.eps", 0, 1},     {std::string("ctl\x01\x1b[2J\x7f.eps"), 0, 1},
        {std::string(300, 'x'), 1, 1},                      // longer than a file name may be
        {"no/such/dir/out.eps", 1, 1}, {"./in.pix", 2, 2},  // named as an image
        {dir.file("in.pix"), 2, 2},    {"", 1, 1},
    };
    std::string input = read_file(dir.file("in.pix"));
    for (const Case& c : cases) {
#ifdef _WIN32
        const int exit_status = c.windows_exit_status;
#else
        const int exit_status = c.exit_status;
#endif
        RunResult result = run_program({TAVREL_PATH, "in.pix", c.output}, dir.path());
        EXPECT_EQ(result.exit_status, exit_status) << c.output;
        EXPECT_EQ(read_file(dir.file("in.pix")), input) << c.output;
        if (exit_status == 0) {
            std::string eps = read_file(dir.file(c.output));
            std::size_t end = eps.find("%%EndComments");
            ASSERT_NE(end, std::string::npos);
            // Every header line is a comment: no name can add lines to it.
            for (std::size_t line = 0; line < end; line = eps.find("\r\n", line) + 2) {
                EXPECT_EQ(eps[line], '%') << c.output;
            }
            ::unlink(dir.file(c.output).c_str());
        }
    }
}

// A failed conversion removes only a regular file it made: never a FIFO or
// a device named as the output. A FIFO whose reader goes away fails the
// conversion; one whose reader reads to the end gets the whole document, the
// box already in its header.
TEST(HostileNames, OutputsThatAreNotRegularFilesAreNeverRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, FIFOs, device nodes, POSIX users, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("in.pix"), rgb_image(64, 4000).build());  // about 1.5 MB of output
    ASSERT_EQ(mkfifo(dir.file("pipe.eps").c_str(), 0600), 0);
    pid_t reader = fork();
    if (reader == 0) {  // reads a little, then goes away
        int fd = open(dir.file("pipe.eps").c_str(), O_RDONLY);
        char buffer[4096];
        _exit(fd >= 0 && read(fd, buffer, sizeof buffer) > 0 ? 0 : 1);
    }
    RunResult result = run_program({TAVREL_PATH, "in.pix", "pipe.eps"}, dir.path());
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors, "tavrel: pipe.eps: Broken pipe\n");
    struct stat after {};
    ASSERT_EQ(stat(dir.file("pipe.eps").c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));

    if (geteuid() == 0 && mknod(dir.file("null.eps").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        result = run_program({TAVREL_PATH, "in.pix", "null.eps"}, dir.path());
        EXPECT_EQ(result.exit_status, 0);
        ASSERT_EQ(stat(dir.file("null.eps").c_str(), &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
    }
#endif
}

// A file size limit (ulimit -f) fails the write, which is reported, and the
// cut file removed; a console whose reader went away changes nothing: the
// conversion goes on to its complete file and its status.
TEST(Interrupts, FileSizeLimitAndBrokenConsole) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, rlimits, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("in.pix"), rgb_image(256, 400).build());  // about 600 KB of output
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {100 * 1024, 100 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        exec_program({TAVREL_PATH, "in.pix"});
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(file_exists(dir.file("in.eps")));

    write_file(dir.file("tall.pix"), rgb_image(16, 30000).build());
    ASSERT_EQ(run_program({TAVREL_PATH, "tall.pix"}, dir.path()).exit_status, 0);
    std::string reference = read_file(dir.file("tall.eps"));
    ::unlink(dir.file("tall.eps").c_str());
    int console = -1;
    child = start_with_piped_console(dir.path(), {TAVREL_PATH, "tall.pix"}, &console);
    ASSERT_GT(child, 0);
    char first[64];
    ASSERT_GT(read(console, first, sizeof first), 0);
    close(console);  // like `tavrel tall.pix | head -c 64`
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(dir.file("tall.eps")) == reference);
#endif
}

// Each allocation of a conversion fails in turn (the reader's buffers, the
// 2-byte table, the output's sink and buffer, the wider buffer, the RGB
// row): every run ends with a complete file (an allocation that only makes
// it faster), or a refusal or failure with no output at all; never a crash.
TEST(AllocationFailures, EveryAllocationOfAConversion) {
    TempDir dir;
    TgaFixture five_six_five = rgb_image(40, 30);
    five_six_five.pixel_depth = 16;
    five_six_five.pixels.resize(40 * 30 * 2);
    five_six_five.id_field = layout_block(2, 0xF800, 0x07E0, 0x001F, 800, 1024);
    for (const Bytes& image : {rgb_image(4096, 40).build(), five_six_five.build()}) {
        auto [reference, input] = reference_conversion(dir, image);
        write_file(dir.file("in.pix"), input);
        std::vector<std::string> arguments = {"tavrel", dir.file("in.pix"), dir.file("out.eps")};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        int outcomes[4] = {0, 0, 0, 0};
        for (long k = 1;; ++k) {
            ConsoleCapture capture;
            (void)memory_fail_allocation(k);
            int status = tavrel_main(3, argv.data());
            long made = memory_fail_allocation(0);
            std::string console = capture.text();
            if (made < k) {  // no allocation left to fail
                EXPECT_EQ(status, 0);
                EXPECT_GT(k, 3);
                break;
            }
            ASSERT_TRUE(status == 0 || status == 1 || status == 3) << k;
            ++outcomes[status];
            if (status == 0) {
                EXPECT_TRUE(read_file(dir.file("out.eps")) == reference) << k;
                ::unlink(dir.file("out.eps").c_str());
            } else {
                EXPECT_FALSE(file_exists(dir.file("out.eps"))) << k;
            }
            if (status == 1) {
                EXPECT_TRUE(ends_with(console, FAILED_TAIL)) << k;
            }
            if (status == 3) {
                EXPECT_NE(
                    console.find("\r\nInsufficient system memory\r\n\r\n\aUnable to process "),
                    std::string::npos)
                    << k;
            }
            EXPECT_EQ(read_file(dir.file("in.pix")), input) << k;
        }
        EXPECT_GT(outcomes[1], 0);
        EXPECT_GT(outcomes[3], 0);
    }
}
