// End to end: the built tavrel in a temporary directory; console bytes,
// files made or not, exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <pthread.h>
#include <sys/wait.h>
#endif

using namespace tavrel;

namespace {

const std::string USAGE_MISSING = "\r\nUsage: tavrelf filename.pix [newname]\r\n";
const std::string USAGE_REJECTED = "\r\nUsage: tavrel filename.pix [newname]\r\n";
const std::string ERROR_MAKING = "\r\n\aError making EPS file";

std::string unable(const std::string& name) {
    return "\r\n\aUnable to process " + name + "\r\n";
}

std::string counter(int rows) {
    std::string text;
    for (int row = 0; row < rows; ++row) text += "\rLine " + std::to_string(row) + " ";
    return text + "\r\n";
}

RunResult run_tavrel(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAVREL_PATH);
    return run_program(arguments, dir.path());
}

// Splits CR LF lines (the last line's line end required).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text does not end with CR LF";
    return lines;
}

}  // namespace

TEST(CommandLineEndToEnd, NamesRefusedBeforeAnyFileIsTouched) {
    struct Case {
        std::vector<std::string> arguments;
        std::string console;
        int exit_status;
    };
    TempDir dir;
    write_file(dir.file("SUN.SET.PIX"), rgb_image(1, 1).build());
    const Case cases[] = {
        {{}, BANNER + USAGE_MISSING, 2},
        {{"SUNSET"}, BANNER + USAGE_REJECTED, 2},
        {{"SUN.SET.PIX"}, BANNER + USAGE_REJECTED, 2},
        {{"..\\SUNSET.PIX"}, BANNER + USAGE_REJECTED, 2},
        {{"D:\\MY.DIR\\SUNSET.PIX"}, BANNER + USAGE_REJECTED, 2},
        {{"SUNSET."}, BANNER + USAGE_REJECTED, 2},
        {{"NONE.PIX"}, BANNER + unable("NONE.PIX"), 3},
    };
    for (const Case& c : cases) {
        RunResult result = run_tavrel(dir, c.arguments);
        std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(result.output, c.console) << what;
        EXPECT_EQ(result.exit_status, c.exit_status) << what;
    }
    // Nothing but the input is in the directory.
    auto entries = std::filesystem::directory_iterator(dir.path());
    EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)), 1);
}

TEST(CommandLineEndToEnd, ImagesRefusedWithoutOutput) {
    struct Case {
        const char* name;
        TgaFixture fixture;
    };
    TgaFixture mapped = rgb_image(2, 2);
    mapped.image_type = 1;
    TgaFixture rle = rgb_image(2, 2);
    rle.image_type = 10;
    TgaFixture zero_width = rgb_image(0, 3);
    TgaFixture zero_denominator = rgb_image(2, 2);
    zero_denominator.id_field = layout_block(3, 0xFF0000, 0xFF00, 0xFF, 800, 0);
    TgaFixture zero_mask = rgb_image(2, 2);
    zero_mask.id_field = layout_block(3, 0, 0xFF00, 0xFF, 800, 1024);
    TgaFixture deep = rgb_image(2, 2);
    deep.pixel_depth = 40;
    TempDir dir;
    for (const Case& c : {Case{"MAPPED.PIX", mapped}, Case{"RLE.tga", rle},
                          Case{"WIDTH0.bpx", zero_width}, Case{"DENOM0.PIX", zero_denominator},
                          Case{"MASK0.PIX", zero_mask}, Case{"DEEP.PIX", deep}}) {
        write_file(dir.file(c.name), c.fixture.build());
        RunResult result = run_tavrel(dir, {c.name});
        EXPECT_EQ(result.output, BANNER + unable(c.name)) << c.name;
        EXPECT_EQ(result.exit_status, 3) << c.name;
        std::string stem(c.name, std::string(c.name).find('.'));
        EXPECT_FALSE(file_exists(dir.file(stem + ".eps"))) << c.name;
    }
}

TEST(ConversionEndToEnd, PhotoWorkedExample) {
    TempDir dir;
    ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, dir.path()}, dir.path()).exit_status, 0);
    RunResult result = run_tavrel(dir, {"photo.pix"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, BANNER + counter(2));
    std::string eps = read_file(dir.file("photo.eps"));
    EXPECT_EQ(eps.size(), 365u);
    EXPECT_EQ(eps, read_file(TAVREL_SOURCE_DIR "/tests/golden/photo.eps"));
}

TEST(ConversionEndToEnd, SunsetSample) {
    TempDir dir;
    ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, dir.path()}, dir.path()).exit_status, 0);
    RunResult result = run_tavrel(dir, {"SUNSET.PIX"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, BANNER + counter(400));
    std::vector<std::string> lines = lines_of(read_file(dir.file("SUNSET.eps")));
    ASSERT_EQ(lines.size(), 12u + 400 * 32 + 2);
    EXPECT_EQ(lines[1], "%%Title: SUNSET.eps ");
    EXPECT_EQ(lines[3], "%%BoundingBox: 72.00 72.00 540.00 357.64       ");
    EXPECT_EQ(lines[7], "468 285.645 scale ");
    EXPECT_EQ(lines[8], "/hline 1536 string def ");
    EXPECT_EQ(lines[9], "512 400 8 [ 512 0 0 400 0 0 ] ");
    for (std::size_t i = 12; i < 12 + 400 * 32; ++i) {
        ASSERT_EQ(lines[i].size(), 96u) << i;
        ASSERT_EQ(lines[i].find_first_not_of("0123456789ABCDEF"), std::string::npos) << i;
    }
    EXPECT_EQ(lines[12 + 400 * 32], "grestore ");
    EXPECT_EQ(lines[13 + 400 * 32], "showpage");
#ifndef _WIN32  // Windows counts no blocks, and reserves none
    // The disk space reserved for the rows is what they took: none is left
    // allocated past the end (a block of slack for the file system's own).
    struct stat info {};
    ASSERT_EQ(stat(dir.file("SUNSET.eps").c_str(), &info), 0);
    EXPECT_LE(static_cast<std::int64_t>(info.st_blocks) * 512, info.st_size + 65536);
#endif
}

TEST(ConversionEndToEnd, OutputNames) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::string title;
        bool posix_name = false;  // a name Windows reads otherwise or refuses
    };
    std::string long_name(200, 'n');
    const Case cases[] = {
        {{"sunset.Tga"}, "sunset.eps", "sunset.eps"},
        {{"D:\\PICS\\SUNSET.PIX"}, "D:\\PICS\\SUNSET.eps", "D:\\PICS\\SUNSET.eps", true},
        {{"SUNSET.PIX", "OUT.PS", "EXTRA"}, "OUT.PS", "OUT.PS"},
        {{"SUNSET.PIX", "OUT"}, "OUT", "OUT"},
        {{"SUNSET.PIX", long_name}, long_name, long_name.substr(0, 71)},
        // The title copy's size exactly: 72 characters keep 71, 71 keep all.
        {{"SUNSET.PIX", std::string(72, 'm')}, std::string(72, 'm'), std::string(71, 'm')},
        {{"SUNSET.PIX", std::string(71, 'k')}, std::string(71, 'k'), std::string(71, 'k')},
        {{"SUNSET.PIX", "two\nlines\r.eps"}, "two\nlines\r.eps", "two?lines?.eps", true},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        if (c.posix_name) continue;  // a drive and folders there; line ends not in names
#endif
        TempDir dir;
        write_file(dir.file(c.arguments[0]), rgb_image(2, 1).build());
        RunResult result = run_tavrel(dir, c.arguments);
        EXPECT_EQ(result.exit_status, 0) << c.output;
        EXPECT_EQ(result.output, BANNER + counter(1)) << c.output;
        std::vector<std::string> lines = lines_of(read_file(dir.file(c.output)));
        ASSERT_GT(lines.size(), 3u) << c.output;
        EXPECT_EQ(lines[1], "%%Title: " + c.title + " ");
        EXPECT_EQ(lines[2], "%%Creator: tavrel from Morvane Inc. ");
    }
}

// An image whose rows, after a header of this name's length, keep meeting
// the end of the output's buffer: every row is the plain hex of its pixels.
TEST(ConversionEndToEnd, RowsThatMeetTheBufferEdge) {
    TempDir dir;
    TgaFixture fixture = rgb_image(16, 2000);
    write_file(dir.file("IN.PIX"), fixture.build());
    const std::string name(32, 'e');
    RunResult result = run_tavrel(dir, {"IN.PIX", name + ".eps"});
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    std::string raster;
    for (std::size_t row = 0; row < 2000; ++row) {
        Bytes rgb;
        for (std::size_t x = 0; x < 16; ++x) {
            const std::uint8_t* bgr = &fixture.pixels[(row * 16 + x) * 3];
            rgb.insert(rgb.end(), {bgr[2], bgr[1], bgr[0]});
        }
        raster += plain_hex(rgb);
    }
    std::string eps = read_file(dir.file(name + ".eps"));
    const std::string before = "false 3 colorimage \r\n";
    std::size_t start = eps.find(before);
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(eps.compare(start + before.size(), raster.size(), raster) == 0);
    EXPECT_EQ(eps.substr(start + before.size() + raster.size()), "grestore \r\nshowpage\r\n");
}

// Standard input closed (`tavrel small.tga out.eps 0<&-`): the input
// file is opened as descriptor 0 and converted like any other.
TEST(ConversionEndToEnd, StandardInputClosed) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, which Windows lacks";
#else
    TempDir dir;
    TgaFixture fixture = rgb_image(20, 5);
    fixture.colour_map_length = 4;  // a move over the colour map on descriptor 0
    fixture.colour_map_entry_bits = 24;
    write_file(dir.file("small.tga"), fixture.build());
    RunResult reference = run_tavrel(dir, {"small.tga", "out.eps"});
    ASSERT_EQ(reference.exit_status, 0);
    std::string expected = read_file(dir.file("out.eps"));
    ASSERT_EQ(::unlink(dir.file("out.eps").c_str()), 0);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        close(STDIN_FILENO);  // the lowest free descriptor now: the input gets it
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        exec_program({TAVREL_PATH, "small.tga", "out.eps"});
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(dir.file("out.eps")) == expected);
#endif
}

// Images whose descriptor says they are stored top row first or right to
// left are painted in stored order, byte for byte as if it said nothing;
// standard error says so in one line, standard output keeps its bytes.
TEST(ConversionEndToEnd, StoredOrderIsPaintedAndNamed) {
    struct Case {
        std::uint8_t descriptor;
        const char* note;  // null: none
    };
    const Case cases[] = {
        {0x00, nullptr},
        {0x08, nullptr},
        {0x20,
         "stored top row first, painted in stored order (upside down); tavrel-batch "
         "--origin paints it upright"},
        {0x10,
         "stored right to left, painted in stored order (mirrored); tavrel-batch --origin "
         "paints it unmirrored"},
        {0x30,
         "stored top row first and right to left, painted in stored order (upside down and "
         "mirrored); tavrel-batch --origin paints it as meant"},
    };
    TempDir dir;
    write_file(dir.file("PLAIN.TGA"), rgb_image(5, 3).build());
    ASSERT_EQ(run_tavrel(dir, {"PLAIN.TGA", "OUT.eps"}).exit_status, 0);
    std::string plain = read_file(dir.file("OUT.eps"));
    for (const Case& c : cases) {
        TgaFixture fixture = rgb_image(5, 3);
        fixture.descriptor = c.descriptor;
        write_file(dir.file("IN.TGA"), fixture.build());
        RunResult result = run_tavrel(dir, {"IN.TGA", "OUT.eps"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, BANNER + counter(3));
        EXPECT_EQ(result.errors, c.note ? std::string("tavrel: IN.TGA: ") + c.note + "\n" : "")
            << int(c.descriptor);
        EXPECT_TRUE(read_file(dir.file("OUT.eps")) == plain) << int(c.descriptor);
    }
}

TEST(ConversionEndToEnd, EmptyImage) {
    TempDir dir;
    write_file(dir.file("EMPTY.PIX"), rgb_image(4, 0).build());
    RunResult result = run_tavrel(dir, {"EMPTY.PIX"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, BANNER + "\r\n");
    std::vector<std::string> lines = lines_of(read_file(dir.file("EMPTY.eps")));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[3], "%%BoundingBox: 72.00 72.00 540.00 72.00        ");
    EXPECT_EQ(lines[7], "468 0 scale ");
    EXPECT_EQ(lines[12], "grestore ");
}

TEST(ConversionEndToEnd, FailuresLeaveNoOutput) {
    TempDir dir;
    TgaFixture cut = rgb_image(4, 5);
    cut.pixels.resize(4 * 3 * 3 + 5);  // ends inside row 3
    write_file(dir.file("CUT.PIX"), cut.build());
    RunResult result = run_tavrel(dir, {"CUT.PIX"});
    EXPECT_EQ(result.output, BANNER + counter(3) + ERROR_MAKING);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("CUT.eps")));

    write_file(dir.file("OK.PIX"), rgb_image(2, 2).build());
    result = run_tavrel(dir, {"OK.PIX", "missing/dir/OUT.eps"});
    EXPECT_EQ(result.output, BANNER + ERROR_MAKING);
    EXPECT_EQ(result.exit_status, 1);
}

TEST(ConversionEndToEnd, ABoxTooLongForItsPlaceholderIsRefusedBeforeAnyRow) {
    // 2000 rows at 32767/1: the box top 30671712072.00 makes the line 48
    // characters. One point less high still fits.
    TempDir dir;
    TgaFixture tall = rgb_image(1, 2000);
    tall.id_field = layout_block(3, 0xFF0000, 0xFF00, 0xFF, 32767, 1);
    write_file(dir.file("TALL.PIX"), tall.build());
    RunResult result = run_tavrel(dir, {"TALL.PIX"});
    EXPECT_EQ(result.output, BANNER + unable("TALL.PIX"));
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_FALSE(file_exists(dir.file("TALL.eps")));

    // One row a 15334956-point pixel high: 652 rows put the top at
    // 9998391384.00, the last that fits; 653 rows do not.
    TgaFixture fits = rgb_image(1, 652);
    fits.id_field = tall.id_field;
    write_file(dir.file("FITS.PIX"), fits.build());
    result = run_tavrel(dir, {"FITS.PIX"});
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> lines = lines_of(read_file(dir.file("FITS.eps")));
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[3], "%%BoundingBox: 72.00 72.00 540.00 9998391384.00");
    TgaFixture over = rgb_image(1, 653);
    over.id_field = tall.id_field;
    write_file(dir.file("OVER.PIX"), over.build());
    result = run_tavrel(dir, {"OVER.PIX"});
    EXPECT_EQ(result.output, BANNER + unable("OVER.PIX"));
    EXPECT_FALSE(file_exists(dir.file("OVER.eps")));
}

TEST(CommandLineEndToEnd, AnOutputNamedAsAnImageIsRefusedAndNothingIsWritten) {
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
    const std::string images[] = {"A.PIX", "B.PIX", "C.PIX", "a.tga", "b.tga", "b.Bpx"};
    for (const std::string& name : images) write_file(dir.file(name), rgb_image(2, 2).build());
    std::string before[std::size(images)];
    for (std::size_t i = 0; i < std::size(images); ++i) before[i] = read_file(dir.file(images[i]));
    auto refusal = [](const std::string& output) {
        return BANNER + "\r\n\aOutput " + output + " is an image: convert one image at a time\r\n";
    };
    const std::vector<std::string> cases[] = {
        {"A.PIX", "B.PIX", "C.PIX"},  // tavrel *.PIX
        {"a.tga", "b.tga"},           {"A.PIX", "sub/../b.Bpx"},
        {"A.PIX", dir.file("B.PIX")}, {"A.PIX", "NEW.tGa"},  // no such file: not created either
        {"NONE.PIX", "B.PIX"},  // refused before the input is looked at
        {"A.PIX", "sub.eps/x.pix"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        RunResult result = run_tavrel(dir, arguments);
        EXPECT_EQ(result.output, refusal(arguments[1])) << arguments[1];
        EXPECT_EQ(result.exit_status, 2) << arguments[1];
    }
    for (std::size_t i = 0; i < std::size(images); ++i) {
        EXPECT_EQ(read_file(dir.file(images[i])), before[i]) << images[i];
    }
    auto entries = std::filesystem::directory_iterator(dir.path());
    EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)),
              static_cast<long>(std::size(images)) + 1);  // the images and sub/, nothing new

    // Other names are used as typed: a non-image extension, none, or an
    // image extension only in a directory's name.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("d.pix")));
    for (const std::string output : {"B.eps", "sub/../OUT.PS", "OUT", "d.pix/OUT"}) {
        RunResult result = run_tavrel(dir, {"A.PIX", output});
        EXPECT_EQ(result.exit_status, 0) << output;
        EXPECT_EQ(result.output, BANNER + counter(2)) << output;
        EXPECT_TRUE(file_exists(dir.file(output))) << output;
    }
}

TEST(ConversionEndToEnd, TheInputIsNeverItsOwnOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links, which Windows lacks";
#else
    TempDir dir;
    Bytes bytes = rgb_image(2, 2).build();
    std::string image(bytes.begin(), bytes.end());
    write_file(dir.file("SELF.PIX"), image);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(link(dir.file("SELF.PIX").c_str(), dir.file("sub/hard.eps").c_str()), 0);
    ASSERT_EQ(symlink("../SELF.PIX", dir.file("sub/soft.eps").c_str()), 0);
    // Spelt as an image, the name is refused for that; spelt otherwise, for
    // naming the input.
    for (const std::string& output :
         std::vector<std::string>{"SELF.PIX", "./SELF.PIX", "sub/../SELF.PIX", "sub/hard.eps",
                                  "sub/soft.eps", dir.file("SELF.PIX")}) {
        RunResult result = run_tavrel(dir, {"SELF.PIX", output});
        bool image_name = output.find(".PIX") != std::string::npos;
        EXPECT_EQ(result.output, BANNER + "\r\n\aOutput " + output +
                                     (image_name ? " is an image: convert one image at a time\r\n"
                                                 : " is the input file\r\n"));
        EXPECT_EQ(result.exit_status, image_name ? 2 : 3) << output;
        EXPECT_EQ(read_file(dir.file("SELF.PIX")), image) << output;
    }
#endif
}

// A named pipe is read in order, like a file: the same document. A colour
// map longer than the read buffer is skipped by reading, as a pipe cannot seek.
TEST(ConversionEndToEnd, AnImageFromANamedPipe) {
#ifdef _WIN32
    GTEST_SKIP() << "needs FIFOs, POSIX signals, which Windows lacks";
#else
    TempDir dir;
    ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, dir.path()}, dir.path()).exit_status, 0);
    TgaFixture mapped = rgb_image(300, 200);
    mapped.colour_map_length = 65535;
    mapped.colour_map_entry_bits = 32;
    write_file(dir.file("MAPPED.PIX"), mapped.build());
    for (const char* name : {"SUNSET.PIX", "MAPPED.PIX"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run_tavrel(dir, {name, "file.eps"}).exit_status, 0);
        std::string pipe = dir.file("PIPE.PIX");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        std::string image = read_file(dir.file(name));
        std::thread feeder([&] {
            // Should tavrel stop reading, the write fails rather than signal.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            int fd = open(pipe.c_str(), O_WRONLY);
            if (fd < 0) return;
            for (std::size_t done = 0; done < image.size();) {
                ssize_t wrote = write(fd, image.data() + done, image.size() - done);
                if (wrote <= 0) break;
                done += static_cast<std::size_t>(wrote);
            }
            close(fd);
        });
        RunResult result = run_tavrel(dir, {"PIPE.PIX", "pipe.eps"});
        // Had tavrel never opened the pipe, this opening lets the feeder's go on.
        int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader >= 0) close(reader);
        feeder.join();
        ASSERT_EQ(unlink(pipe.c_str()), 0);
        EXPECT_EQ(result.exit_status, 0);
        std::string from_file = read_file(dir.file("file.eps"));
        std::string from_pipe = read_file(dir.file("pipe.eps"));
        ASSERT_EQ(from_pipe.size(), from_file.size());
        std::size_t title = from_file.find("file.eps");
        EXPECT_EQ(from_pipe.replace(title, 8, "file.eps"), from_file);
    }
#endif
}

// The peak figure is inexact by design: Linux counts a process's resident
// pages on each processor and folds them into the total in batches of
// max(32, 2 x processors online) pages, so each processor the process ran on
// may hold up to a batch back. Two runs of one program then differ by whole
// batches (seen: 128 KiB steps on 15 processors, 512 KiB on a larger
// machine). The allowance is still far below what keeping a share of the
// rows would add.
static long peak_memory_batch_kib() {
    long page_kib = 4;
#ifdef __linux__
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) page_kib = page / 1024;
#endif
    long processors = static_cast<long>(std::thread::hardware_concurrency());
    return std::max(32L, 2 * processors) * page_kib;
}

TEST(ConversionEndToEnd, PeakMemoryDoesNotGrowWithHeight) {
    TempDir dir;
    // Pairs of heights at 1024 columns: rows in order on one thread (the
    // smaller image already fills every output buffer), then images large
    // enough for the worker threads where there are processors for them.
    // From the first of a pair on nothing grows, and no run passes 4 MiB
    // plus 1 MiB for each of its threads (five at most): that limit is not
    // checked where a sanitizer's or an emulator's memory is in the figure,
    // and sanitized builds compare only the rows in order.
    const char* heights[2][2] = {{"256", "2048"}, {"4096", "16384"}};
    for (int p = 0; p < 2; ++p) {
        const char* const* pair = heights[p];
        long peak[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(run_program({MAKE_SAMPLES_PATH, "image", "1024", pair[i], "24", "in.tga"},
                                  dir.path())
                          .exit_status,
                      0);
            RunResult result = run_tavrel(dir, {"in.tga"});
            ASSERT_EQ(result.exit_status, 0);
            peak[i] = result.max_rss_kib;
            // No process runs in no memory: 0 is a figure the system did not
            // give (wine, at times, once the process has ended).
            if (peak[i] == 0) GTEST_SKIP() << "the system gave no peak memory for a run";
            if (!SANITIZED && !EMULATED) {
                EXPECT_LT(peak[i], (4 + 5) * 1024) << pair[i] << " rows";
            }
        }
        if (SANITIZED && p == 1) {
            std::printf("the threads' growth not compared: a sanitizer's memory per thread\n");
            continue;
        }
        // One thread, or at most five, each able to leave a batch uncounted.
        long allowance = 512 + (p == 0 ? 1 : 5) * peak_memory_batch_kib();
        EXPECT_LT(std::labs(peak[1] - peak[0]), allowance)
            << pair[0] << " rows: " << peak[0] << " KiB, " << pair[1] << " rows: " << peak[1]
            << " KiB";
    }
}

// Windows reads one file under several spellings: a trailing '.' is dropped
// and letter case is ignored. Each reaches the input, and is refused.
TEST(WindowsNames, AnotherSpellingOfTheInputIsTheInput) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings: on POSIX these are other files";
#else
    TempDir dir;
    write_file(dir.file("SUNSET.PIX"), rgb_image(3, 2).build());
    std::string input = read_file(dir.file("SUNSET.PIX"));
    for (const std::string output : {"SUNSET.PIX.", "Sunset.pix.", ".\\SUNSET.PIX."}) {
        RunResult result = run_tavrel(dir, {"SUNSET.PIX", output});
        EXPECT_EQ(result.exit_status, 3) << output;
        EXPECT_EQ(result.output, BANNER + "\r\n\aOutput " + output + " is the input file\r\n");
        EXPECT_EQ(read_file(dir.file("SUNSET.PIX")), input) << output;
    }
    // With another letter case and its own extension it is named as an image.
    RunResult result = run_tavrel(dir, {"SUNSET.PIX", ".\\sunset.pix"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(read_file(dir.file("SUNSET.PIX")), input);
#endif
}
