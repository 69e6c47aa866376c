// tavrel-batch end to end: a folder of a few dozen files with every name
// form, collisions, broken and refused images; outputs beside the inputs and
// under -o; -u; the summary, the statuses, no status line off a terminal; an
// interrupt mid-way; and every converted file byte for byte tavrel's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tavrel;

namespace {

RunResult run_batch(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAVREL_BATCH_PATH);
    return run_program(arguments, dir.path());
}

// What tavrel writes for this image under this output name: the image
// copied under a name tavrel takes, converted in the same folder.
std::string tavrel_bytes(const TempDir& dir, const std::string& input, const std::string& output) {
    std::filesystem::path out(dir.file(output));
    std::filesystem::path kept = out;
    kept += ".batch";
    std::filesystem::rename(out, kept);
    std::filesystem::copy_file(dir.file(input), dir.file("REFERENCE.TGA"),
                               std::filesystem::copy_options::overwrite_existing);
    RunResult result = run_program({TAVREL_PATH, "REFERENCE.TGA", output}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << input << " " << result.errors;
    std::string bytes = read_file(out.string());
    std::filesystem::rename(kept, out);
    std::filesystem::remove(dir.file("REFERENCE.TGA"));
    return bytes;
}

// A path as the program joins it: the platform's separator between a folder
// and the names found in it.
std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/') c = FILE_SEPARATOR;
    }
    return path;
}

// The summary line's counts.
std::string summary_of(const std::string& errors) {
    std::size_t at = errors.rfind("tavrel-batch: ");
    std::size_t converted = errors.find(" converted, ", at);
    if (converted == std::string::npos) {  // the stored-order line is last
        at = errors.rfind("tavrel-batch: ", at - 1);
        converted = errors.find(" converted, ", at);
    }
    std::size_t start = errors.rfind(' ', converted - 1) + 1;
    std::size_t end = errors.find(" in ", converted);
    return errors.substr(start, end - start);
}

// A folder of images as users have them: names with spaces, letters beyond
// ASCII, dots anywhere, hidden files, nested folders, extensions in any
// letter case; files that are no image, broken images, refused images, and
// two that would give one output.
struct Fixture {
    TempDir dir;
    std::vector<std::string> converted;  // inputs below dir, as batch names them from "pics"
    Fixture() {
        std::filesystem::create_directories(dir.file("pics/nested/deeper"));
        std::filesystem::create_directories(dir.file("pics/dotted.dir"));
        int n = 0;
        auto image = [&](const std::string& name, bool good = true) {
            TgaFixture fixture = rgb_image(static_cast<std::uint16_t>(3 + n % 5),
                                           static_cast<std::uint16_t>(2 + n % 3));
            fixture.pixel_depth = n % 3 == 0 ? 24 : (n % 3 == 1 ? 32 : 16);
            std::size_t pixels = static_cast<std::size_t>(fixture.width) * fixture.height;
            fixture.pixels.resize(pixels * (fixture.pixel_depth / 8));
            for (std::size_t i = 0; i < fixture.pixels.size(); ++i) {
                fixture.pixels[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(n));
            }
            ++n;
            write_file(dir.file("pics/" + name), fixture.build());
            if (good) converted.push_back("pics/" + name);
        };
        for (const char* name :
             {"a.tga", "B.TGA", "c.Pix", "d.bpx", "with space.tga",
              "\xC3\xBCnic\xC3\xB6"
              "de.tga",
              "scan.20190412.tga", ".hidden.tga", "nested/e.tga", "nested/deeper/F.PIX",
              "dotted.dir/g.tga", "many.dots.in.name.bPx"}) {
            image(name);
        }
        // Two inputs, one output: both refused.
        image("same.tga", false);
        image("same.PIX", false);
        write_file(dir.file("pics/notes.txt"), std::string("not an image"));
        write_file(dir.file("pics/old.eps"), std::string("%!PS"));
        TgaFixture mapped = rgb_image(2, 2);
        mapped.image_type = 1;
        write_file(dir.file("pics/mapped.tga"), mapped.build());
        Bytes cut = rgb_image(4, 4).build();
        cut.resize(10);
        write_file(dir.file("pics/cut-header.tga"), cut);
        TgaFixture short_data = rgb_image(4, 4);
        short_data.pixels.resize(20);
        write_file(dir.file("pics/short.tga"), short_data.build());
    }
};

}  // namespace

// The whole folder: every image converted once beside its input, each file
// tavrel's bytes; the rest reported by name with tavrel's reasons; the
// summary counts them; no status line when standard error is no terminal.
TEST(Batch, AFolderOfImages) {
    Fixture f;
    RunResult result = run_batch(f.dir, {"pics", "pics/a.tga"});  // a.tga named twice
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors.find('\r'), std::string::npos) << "a status line off a terminal";
    for (const std::string& found : f.converted) {
        std::string input = native(found);
        std::string output = input.substr(0, input.rfind('.')) + ".eps";
        ASSERT_TRUE(file_exists(f.dir.file(output))) << output << "\n" << result.errors;
        std::string bytes = read_file(f.dir.file(output));
        bool ascii = std::all_of(output.begin(), output.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            EXPECT_TRUE(bytes == tavrel_bytes(f.dir, input, output)) << output;
        } else {
            // Names beyond ASCII cannot reach a Windows program through the
            // tests' harness, which names files in the ANSI code page there:
            // the title is checked by itself (not on Windows), the rest
            // against tavrel's under another name.
#ifndef _WIN32
            EXPECT_NE(bytes.find("\r\n%%Title: " + output + " \r\n"), std::string::npos) << output;
#endif
            write_file(f.dir.file("OTHER.eps"), std::string());
            std::string other = tavrel_bytes(f.dir, input, "OTHER.eps");
            EXPECT_EQ(bytes.substr(bytes.find("%%Creator")), other.substr(other.find("%%Creator")));
        }
    }
    EXPECT_FALSE(file_exists(f.dir.file("pics/same.eps")));
    EXPECT_FALSE(file_exists(f.dir.file("pics/short.eps")));
    for (const char* line :
         {"tavrel-batch: pics/same.PIX: gives the same output as pics/same.tga (pics/same.eps)",
          "tavrel-batch: pics/same.tga: gives the same output as pics/same.PIX (pics/same.eps)",
          "tavrel-batch: pics/mapped.tga: a colour-mapped TGA image of 24-bit pixels, which must "
          "have 8 or 16 bits\n",
          "tavrel-batch: pics/cut-header.tga: the file ends inside its header or ID field\n",
          "tavrel-batch: pics/short.tga: the image data ends early\n"}) {
        std::string text = "tavrel-batch: " + native(line + std::strlen("tavrel-batch: "));
        EXPECT_NE(result.errors.find(text), std::string::npos) << text << "\n" << result.errors;
    }
    // 12 images; 2 colliding, 2 refused by the reader; the cut one failed.
    EXPECT_EQ(summary_of(result.errors), "12 converted, 4 refused, 1 failed, 0 skipped")
        << result.errors;
    EXPECT_EQ(result.errors.find("notes.txt"), std::string::npos);
}

// Files named directly, as a shell's * names them: the images are converted,
// the EPS files passed over, the rest reported as no image name; a missing
// one by the system's reason.
TEST(Batch, FilesNamedDirectly) {
    Fixture f;
    RunResult result = run_batch(f.dir, {"pics/a.tga", "./pics/B.TGA", "pics/notes.txt",
                                         "pics/old.eps", "pics/../pics/c.Pix", "pics/none.tga"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(file_exists(f.dir.file("pics/a.eps")));
    EXPECT_TRUE(file_exists(f.dir.file("pics/B.eps")));
    EXPECT_TRUE(file_exists(f.dir.file("pics/c.eps")));
    // The title line carries the output name as formed.
    EXPECT_NE(read_file(f.dir.file("pics/B.eps")).find("%%Title: ./pics/B.eps \r\n"),
              std::string::npos);
    for (const char* line : {"tavrel-batch: pics/notes.txt: not a .pix, .tga or .bpx name\n",
                             "tavrel-batch: pics/none.tga: No such file or directory\n"}) {
        EXPECT_NE(result.errors.find(line), std::string::npos) << line << "\n" << result.errors;
    }
    EXPECT_EQ(result.errors.find("old.eps"), std::string::npos) << result.errors;
    EXPECT_EQ(summary_of(result.errors), "3 converted, 2 refused, 0 failed, 0 skipped");
    EXPECT_EQ(read_file(f.dir.file("pics/old.eps")), "%!PS");
}

// -o: the tree below each PATH rebuilt under DIR, folders made as needed; -u:
// a second run converts nothing, and only what changed after that.
TEST(Batch, OutputFolderAndUpdates) {
    Fixture f;
    RunResult result = run_batch(f.dir, {"-o", "out/eps", "pics/nested", "pics/a.tga", "-j", "3"});
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    for (const char* output : {"out/eps/e.eps", "out/eps/deeper/F.eps", "out/eps/a.eps"}) {
        EXPECT_TRUE(file_exists(f.dir.file(output))) << output << "\n" << result.errors;
    }
    EXPECT_FALSE(file_exists(f.dir.file("pics/a.eps")));
    // DIR as typed, then the path below the PATH as the program joins it.
    std::string formed = "out/eps" + native("/deeper/F.eps");
    EXPECT_TRUE(read_file(f.dir.file("out/eps/deeper/F.eps")) ==
                tavrel_bytes(f.dir, "pics/nested/deeper/F.PIX", formed));

    RunResult again = run_batch(f.dir, {"-u", "-o", "out/eps", "pics/nested", "pics/a.tga"});
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(summary_of(again.errors), "0 converted, 0 refused, 0 failed, 3 skipped");
    // An input newer than its output is converted again; a missing output too.
    std::filesystem::last_write_time(
        f.dir.file("pics/a.tga"),
        std::filesystem::last_write_time(f.dir.file("out/eps/a.eps")) + std::chrono::seconds(5));
    std::filesystem::remove(f.dir.file("out/eps/e.eps"));
    RunResult third = run_batch(f.dir, {"-u", "-o", "out/eps", "pics/nested", "pics/a.tga"});
    EXPECT_EQ(summary_of(third.errors), "2 converted, 0 refused, 0 failed, 1 skipped");

    // Two PATHs whose trees meet under DIR collide there.
    RunResult met = run_batch(f.dir, {"-o", "met", "pics/a.tga", "pics/nested/../a.tga"});
    EXPECT_EQ(summary_of(met.errors), "1 converted, 0 refused, 0 failed, 0 skipped")
        << "one file named twice";
    std::filesystem::create_directories(f.dir.file("other"));
    std::filesystem::copy_file(f.dir.file("pics/a.tga"), f.dir.file("other/a.tga"));
    RunResult two = run_batch(f.dir, {"-o", "two", "pics/a.tga", "other/a.tga"});
    EXPECT_EQ(two.exit_status, 1);
    EXPECT_EQ(summary_of(two.errors), "0 converted, 2 refused, 0 failed, 0 skipped");
    EXPECT_FALSE(file_exists(f.dir.file("two/a.eps")));
}

TEST(Batch, UsageErrors) {
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        const char* reason;
    };
    const Case cases[] = {
        {{}, "tavrel-batch: no PATH given"},
        {{"-j", "0", "x.tga"}, "tavrel-batch: -j needs a number of threads from 1"},
        {{"-j"}, "tavrel-batch: -j needs a value"},
        {{"--frobnicate", "x.tga"}, "tavrel-batch: unknown option --frobnicate"},
        {{"--aspect", "1:1", "x.tga"}, "tavrel-batch: --aspect needs N/D"},
        {{"--aspect", "1/0", "x.tga"}, "tavrel-batch: --aspect needs N/D"},
    };
    for (const Case& c : cases) {
        RunResult result = run_batch(dir, c.arguments);
        EXPECT_EQ(result.exit_status, 2) << c.reason;
        EXPECT_EQ(result.errors.rfind(c.reason, 0), 0u) << result.errors;
        EXPECT_NE(result.errors.find("usage: tavrel-batch"), std::string::npos);
    }
}

// What cannot be read or written is reported and costs only its own file:
// an output folder that cannot be made, a disk that fills part-way (the
// files done stay complete, the one in flight is removed).
TEST(Batch, FailuresLoseNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and rlimits, which Windows lacks";
#else
    Fixture f;
    write_file(f.dir.file("blocker"), std::string("a file where a folder should be"));
    RunResult blocked = run_batch(f.dir, {"-o", "blocker/out", "pics/a.tga"});
    EXPECT_EQ(blocked.exit_status, 1);
    EXPECT_NE(blocked.errors.find("tavrel-batch: blocker/out/a.eps: its folder cannot be made: "),
              std::string::npos)
        << blocked.errors;

    // A folder that cannot be read: reported, the rest converted.
    if (geteuid() != 0) {  // root reads every folder
        std::filesystem::create_directories(f.dir.file("pics/locked"));
        chmod(f.dir.file("pics/locked").c_str(), 0);
        RunResult locked = run_batch(f.dir, {"pics/locked", "pics/a.tga"});
        chmod(f.dir.file("pics/locked").c_str(), 0700);
        EXPECT_EQ(locked.exit_status, 1);
        EXPECT_NE(locked.errors.find("tavrel-batch: pics/locked: Permission denied\n"),
                  std::string::npos)
            << locked.errors;
        EXPECT_TRUE(file_exists(f.dir.file("pics/a.eps")));
    }

    // A file that goes between the search and its conversion: while the
    // first input (a FIFO) holds the one thread, the second is removed.
    {
        TempDir gone;
        write_file(gone.file("b.tga"), rgb_image(4, 4).build());
        Bytes first = rgb_image(4, 4).build();
        ASSERT_EQ(mkfifo(gone.file("a.tga").c_str(), 0600), 0);
        std::atomic<bool> ran{false};
        std::atomic<bool> opened{false};
        std::thread feeder([&] {
            int fd = open_fifo_writer(gone.file("a.tga"), ran);
            if (fd < 0) return;
            opened = true;
            auto put = [fd](const std::uint8_t* data, std::size_t size) {
                for (std::size_t done = 0; done < size;) {
                    ssize_t wrote = write(fd, data + done, size - done);
                    if (wrote < 0 && errno == EINTR) continue;
                    if (wrote <= 0) return false;  // shows as the image ending early
                    done += static_cast<std::size_t>(wrote);
                }
                return true;
            };
            bool header = put(first.data(), 18);
            // Its output exists once its header is read: b.tga goes now.
            for (int tries = 0; tries < 5000 && !file_exists(gone.file("a.eps")); ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::filesystem::remove(gone.file("b.tga"));
            if (header) (void)put(first.data() + 18, first.size() - 18);
            close(fd);
        });
        RunResult result = run_batch(gone, {"-j", "1", "a.tga", "b.tga"});
        ran = true;
        feeder.join();
        EXPECT_TRUE(opened) << "the program never opened the FIFO: " << result.errors;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.errors.find("tavrel-batch: b.tga: No such file or directory\n"),
                  std::string::npos)
            << result.errors;
        EXPECT_EQ(summary_of(result.errors), "1 converted, 0 refused, 1 failed, 0 skipped");
        std::filesystem::remove(gone.file("a.tga"));
    }

    // Big images, one at a time, under a file size limit the third one passes.
    TempDir big;
    std::filesystem::create_directories(big.file("in"));
    for (int i = 0; i < 5; ++i) {
        write_file(big.file("in/" + std::to_string(i) + ".tga"),
                   rgb_image(200, static_cast<std::uint16_t>(100 + 10 * i)).build());
    }
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {150 * 1024, 150 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (chdir(big.path().c_str()) != 0) _exit(126);
        exec_program({TAVREL_BATCH_PATH, "-j", "1", "in"});
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    int complete = 0;
    for (int i = 0; i < 5; ++i) {
        std::string output = "in/" + std::to_string(i) + ".eps";
        if (!file_exists(big.file(output))) continue;
        EXPECT_TRUE(read_file(big.file(output)) ==
                    tavrel_bytes(big, "in/" + std::to_string(i) + ".tga", output))
            << output;
        ++complete;
    }
    EXPECT_GT(complete, 0);
    EXPECT_LT(complete, 5);
#endif
}

// An interrupt mid-way: no new conversion starts, the one in flight (an
// image from a FIFO that trickles) is removed, the finished ones stay whole,
// the summary says so, and the status is the signal's.
TEST(Batch, AnInterruptMidWay) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX signals and FIFOs, which Windows lacks";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("in"));
    std::vector<std::string> arguments = {TAVREL_BATCH_PATH, "-j", "1"};
    for (int i = 0; i < 5; ++i) {
        std::string name = "in/" + std::to_string(100 + i) + ".tga";
        write_file(dir.file(name), rgb_image(64, 64).build());
        arguments.push_back(name);
    }
    arguments.push_back("in/slow.tga");
    arguments.push_back("in/200.tga");  // after the interrupt: never started
    write_file(dir.file("in/200.tga"), rgb_image(64, 64).build());
    Bytes slow = rgb_image(64, 64).build();
    FifoFeeder feeder(dir.file("in/slow.tga"), slow, {{18, false}, {slow.size(), true}});
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(errors[1], STDERR_FILENO);
        close(errors[0]);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        exec_program(arguments);
    }
    close(errors[1]);
    // Once the trickling image's output exists, interrupt.
    for (int tries = 0; tries < 5000 && !file_exists(dir.file("in/slow.eps")); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(file_exists(dir.file("in/slow.eps")));
    kill(child, SIGINT);
    std::string text = read_to_end_and_close(errors[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_NE(text.find("tavrel-batch: interrupted: 5 converted, 0 refused, 0 failed, 0 skipped"),
              std::string::npos)
        << text;
    EXPECT_FALSE(file_exists(dir.file("in/slow.eps")));
    EXPECT_FALSE(file_exists(dir.file("in/200.eps")));
    for (int i = 0; i < 5; ++i) {
        std::string output = "in/" + std::to_string(100 + i) + ".eps";
        EXPECT_TRUE(read_file(dir.file(output)) ==
                    tavrel_bytes(dir, "in/" + std::to_string(100 + i) + ".tga", output))
            << output;
    }
#endif
}

// An output name that reaches the file standard output goes to is refused
// and left as the redirection made it, whether the image converts, is
// itself refused, or the run is dry; the other images convert.
TEST(Batch, StandardOutputIsNeverWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "sends standard output to a file through fork and dup2, which Windows lacks";
#else
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string console;  // the file standard output goes to
        int exit_status;
        std::string counts;
    };
    const Case cases[] = {
        {"a good image",
         {"in/a.tga", "in/b.tga"},
         "in/a.eps",
         1,
         "1 converted, 1 refused, 0 failed, 0 skipped"},
        {"a broken image",
         {"in/bad.tga", "in/b.tga"},
         "in/bad.eps",
         1,
         "1 converted, 1 refused, 0 failed, 0 skipped"},
        {"a dry run",
         {"-n", "in/a.tga", "in/b.tga"},
         "in/a.eps",
         1,
         "dry run: 1 to convert, 1 refused, 0 failed, 0 skipped"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("in"));
        write_file(dir.file("in/a.tga"), rgb_image(5, 4).build());
        write_file(dir.file("in/b.tga"), rgb_image(3, 2).build());
        write_file(dir.file("in/bad.tga"), std::string("TGA?"));
        std::vector<std::string> arguments = {TAVREL_BATCH_PATH, "-j", "2"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            int out = open(c.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            dup2(out, STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            close(errors[0]);
            exec_program(arguments);
        }
        close(errors[1]);
        std::string text = read_to_end_and_close(errors[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.what << "\n" << text;
        EXPECT_NE(text.find("tavrel-batch: " + c.console + ": the output is standard output\n"),
                  std::string::npos)
            << c.what << "\n"
            << text;
        EXPECT_NE(text.find("tavrel-batch: " + c.counts + " in "), std::string::npos)
            << c.what << "\n"
            << text;
        std::string console = read_file(dir.file(c.console));
        EXPECT_EQ(console.find("%!PS"), std::string::npos) << c.what;
        bool dry = c.arguments[0] == "-n";
        EXPECT_EQ(file_exists(dir.file("in/b.eps")), !dry) << c.what;
    }
#endif
}

// On a terminal, a status line while the images are converted (here one
// that trickles in through a FIFO), cleared before the summary; -q keeps it
// off, and the line on images painted in stored order too.
TEST(Batch, AStatusLineOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pseudo-terminals and FIFOs, which Windows lacks";
#else
    TempDir dir;
    TgaFixture top = rgb_image(8, 8);
    top.descriptor = 0x20;  // stored top row first
    write_file(dir.file("top.tga"), top.build());
    Bytes slow = rgb_image(16, 16).build();
    for (bool quiet : {false, true}) {
        std::filesystem::remove(dir.file("top.eps"));
        std::filesystem::remove(dir.file("slow.eps"));
        FifoFeeder feeder(dir.file("slow.tga"), slow, {{18, false}, {400, true}});
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            GTEST_SKIP() << "no pseudo-terminal can be had here";
        }
        std::string slave = ptsname(master);
        pid_t child = fork();
        if (child == 0) {
            int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
            dup2(terminal, STDERR_FILENO);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::vector<std::string> arguments = {TAVREL_BATCH_PATH, "-j", "1", "top.tga",
                                                  "slow.tga"};
            if (quiet) arguments.push_back("-q");
            exec_program(arguments);
        }
        std::string text = read_to_end_and_close(master);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
        std::size_t status_line = text.find("1/2 done, 0 failed, ");
        std::size_t summary =
            text.find("tavrel-batch: 2 converted, 0 refused, 0 failed, 0 skipped");
        ASSERT_NE(summary, std::string::npos) << text;
        std::size_t note = text.find("1 stored top row first or right to left");
        if (quiet) {
            EXPECT_EQ(status_line, std::string::npos) << text;
            EXPECT_EQ(note, std::string::npos) << text;
        } else {
            ASSERT_NE(status_line, std::string::npos) << text;
            EXPECT_LT(status_line, summary);
            // Cleared: blanks over it and a carriage return before the summary.
            EXPECT_NE(text.rfind("     \r", summary), std::string::npos);
            EXPECT_NE(note, std::string::npos) << text;
        }
    }
#endif
}

// A tree deeper than Windows' classic 260-character limit: both programs
// reach the images at its bottom (on Windows through the long-path form).
TEST(Batch, ATreeDeeperThanTheClassicPathLimit) {
    TempDir dir;
    std::string below = "deep";
    for (int level = 0; level < 6; ++level)
        below += "/" + std::string(48, static_cast<char>('a' + level));
    std::filesystem::create_directories(dir.file(below));
    ASSERT_GT(dir.file(below).size(), 300u);
    write_file(dir.file(below + "/IMAGE.TGA"), rgb_image(9, 4).build());
    RunResult batch = run_batch(dir, {"deep"});
    EXPECT_EQ(batch.exit_status, 0) << batch.errors;
    std::string output = below + "/IMAGE.eps";
    ASSERT_TRUE(file_exists(dir.file(output))) << batch.errors;
    std::string bytes = read_file(dir.file(output));
    RunResult single =
        run_program({TAVREL_PATH, below + "/IMAGE.TGA", below + "/ONE.eps"}, dir.path());
    EXPECT_EQ(single.exit_status, 0) << single.errors;
    std::string one = read_file(dir.file(below + "/ONE.eps"));
    // The same picture; only the title's name differs.
    EXPECT_EQ(one.substr(one.find("%%Creator")), bytes.substr(bytes.find("%%Creator")));
}

#if defined(__linux__) && !defined(TAVREL_EMULATOR)
// The system calls a small image costs tavrel-batch, counted by strace:
// those of the converting thread from its first question about one image's
// output to its first about the next one's, over 16 images, the median
// (another thread's calls, or the allocator's now and then, stay out of
// it). Nine: the six that any converter makes (the input opened, read and
// closed; the output created, written and closed) and three questions
// about the output's name (whether it is standard output, whether it is a
// link, and the created file's identity). More is a call nobody needs, as a
// small file's questions about reserving a body it will not have were.
TEST(Batch, ASmallImageCostsNoSystemCallItsConversionDoesNotNeed) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's runtime makes system calls of its own";
    TempDir probe;
    RunResult traced =
        run_program({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, probe.path());
    if (traced.exit_status != 0) {
        GTEST_SKIP() << "strace cannot trace here (not installed, or no ptrace): " << traced.errors;
    }
    TempDir folder;
    TempDir logs;
    constexpr int IMAGES = 20;
    TgaFixture image = rgb_image(64, 64);
    auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "./i%03d.", i);
        return std::string(text);
    };
    for (int i = 0; i < IMAGES; ++i) write_file(folder.file(name(i) + "tga"), image.build());
    std::string log = logs.file("calls");
    RunResult run = run_program(
        {"strace", "-f", "-qq", "-o", log, TAVREL_BATCH_PATH, "-q", "-j1", "."}, folder.path());
    ASSERT_EQ(run.exit_status, 0) << run.errors;
    std::vector<std::string> lines;
    std::string text = read_file(log);
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
    }
    // Each line starts with the thread's id; a call that another thread's
    // calls came between has a second line, "<... resumed>".
    auto first_line_naming = [&](const std::string& image_name) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find('"' + image_name) != std::string::npos) return i;
        }
        return lines.size();
    };
    std::vector<long> counts;
    std::string one_image;  // the calls of one image, to show
    for (int i = 2; i < 2 + 16; ++i) {
        std::size_t from = first_line_naming(name(i));
        std::size_t to = first_line_naming(name(i + 1));
        ASSERT_LT(from, to) << name(i) << " and " << name(i + 1) << " in order\n" << text;
        std::string thread = lines[from].substr(0, lines[from].find(' '));
        long calls = 0;
        std::string shown;
        for (std::size_t k = from; k < to; ++k) {
            if (lines[k].compare(0, thread.size() + 1, thread + " ") != 0) continue;
            shown += lines[k] + "\n";
            if (lines[k].find("resumed>") == std::string::npos) ++calls;
        }
        counts.push_back(calls);
        if (i == 5) one_image = shown;
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_LE(counts[counts.size() / 2], 9) << "the calls of one image:\n" << one_image;
}
#endif
