// tavrel-batch as folder tools behave: every name of a file its own output
// (hard and symbolic links), a shell's * run twice, links that lead nowhere
// reported, the summary last, the option forms of GNU tools, the dry run
// against a real run, lists of names (--files-from, -0), and the status line
// on a pseudo-terminal: cut to its width, redrawn after a resize, counting
// the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

RunResult run_batch(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAVREL_BATCH_PATH);
    return run_program(arguments, dir.path());
}

// The last line of a text that ends in a line end.
std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// The summary's counts: the words between "tavrel-batch: " and " in ".
std::string counts_of(const std::string& errors) {
    std::string line = last_line(errors);
    std::size_t start = line.find("tavrel-batch: ");
    if (start == std::string::npos) return "no summary: " + errors;
    start += std::strlen("tavrel-batch: ");
    return line.substr(start, line.rfind(" in ") - start);
}

// Standard output's lines, sorted (the threads finish in any order).
std::multiset<std::string> lines_of(const std::string& text, char end = '\n') {
    std::multiset<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) stop = text.size();
        lines.insert(text.substr(at, stop - at));
        at = stop + 1;
    }
    return lines;
}

// The EPS from its %%Creator line on: the picture, the title left out.
[[maybe_unused]] std::string picture(const std::string& eps) {
    std::size_t at = eps.find("%%Creator");
    return at == std::string::npos ? "no EPS" : eps.substr(at);
}

void image(const TempDir& dir, const std::string& name, std::uint16_t width = 5,
           std::uint8_t descriptor = 0) {
    TgaFixture fixture = rgb_image(width, 3);
    fixture.descriptor = descriptor;
    write_file(dir.file(name), fixture.build());
}

}  // namespace

// Hard links (as cp -al and backup snapshots make) and a symbolic link to a
// file are names of one file: each name gets its own output, the same
// picture as the file's; one name given twice is still converted once.
TEST(BatchHabits, EveryNameOfAFileItsOwnOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "needs hard and symbolic links made by the tests, which wine lacks";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("pics"));
    image(dir, "pics/a.tga");
    ASSERT_EQ(link(dir.file("pics/a.tga").c_str(), dir.file("pics/hard.tga").c_str()), 0);
    ASSERT_EQ(symlink("a.tga", dir.file("pics/s.tga").c_str()), 0);
    RunResult result = run_batch(dir, {"pics", "pics/a.tga", "pics/./s.tga"});
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(counts_of(result.errors), "3 converted, 0 refused, 0 failed, 0 skipped");
    RunResult single = run_program({TAVREL_PATH, "pics/a.tga", "one.eps"}, dir.path());
    ASSERT_EQ(single.exit_status, 0);
    std::string expected = picture(read_file(dir.file("one.eps")));
    for (const char* output : {"pics/a.eps", "pics/hard.eps", "pics/s.eps"}) {
        EXPECT_EQ(picture(read_file(dir.file(output))), expected) << output;
    }
    // Under -o too: a snapshot's two trees, each file in each.
    std::filesystem::create_directories(dir.file("snap/2025"));
    ASSERT_EQ(link(dir.file("pics/a.tga").c_str(), dir.file("snap/2025/a.tga").c_str()), 0);
    RunResult snapshots = run_batch(dir, {"-o", "out", "pics", "snap"});
    EXPECT_EQ(counts_of(snapshots.errors), "4 converted, 0 refused, 0 failed, 0 skipped")
        << snapshots.errors;
    EXPECT_TRUE(file_exists(dir.file("out/2025/a.eps")));
    EXPECT_TRUE(file_exists(dir.file("out/hard.eps")));
#endif
}

// The README's tavrel-batch * and then tavrel-batch -u *: the second run's
// .eps names are passed over, so that a script under set -e goes on; other
// names that are no image are still reported.
TEST(BatchHabits, AShellsStarTwice) {
    TempDir dir;
    image(dir, "a.tga");
    image(dir, "B.PIX");
    write_file(dir.file("old.EPS"), std::string("%!PS"));
    RunResult first = run_batch(dir, {"B.PIX", "a.tga", "old.EPS"});
    EXPECT_EQ(first.exit_status, 0) << first.errors;
    EXPECT_EQ(counts_of(first.errors), "2 converted, 0 refused, 0 failed, 0 skipped");
    RunResult again = run_batch(dir, {"-u", "B.PIX", "B.eps", "a.eps", "a.tga", "old.EPS"});
    EXPECT_EQ(again.exit_status, 0) << again.errors;
    EXPECT_EQ(again.errors.find(".eps:"), std::string::npos) << again.errors;
    EXPECT_EQ(counts_of(again.errors), "0 converted, 0 refused, 0 failed, 2 skipped");
    write_file(dir.file("notes.txt"), std::string("text"));
    RunResult other = run_batch(dir, {"-u", "a.eps", "a.tga", "notes.txt"});
    EXPECT_EQ(other.exit_status, 1);
    EXPECT_NE(other.errors.find("tavrel-batch: notes.txt: not a .pix, .tga or .bpx name\n"),
              std::string::npos)
        << other.errors;
}

// Links with an image's name inside a folder that lead nowhere or in a loop
// are named, with the system's reason, and counted as failed.
TEST(BatchHabits, LinksThatLeadNowhere) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links made by the tests, which wine lacks";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("pics/folder.tga"));
    image(dir, "pics/a.tga");
    ASSERT_EQ(symlink("missing.tga", dir.file("pics/x.tga").c_str()), 0);
    ASSERT_EQ(symlink("loop.PIX", dir.file("pics/loop.PIX").c_str()), 0);
    ASSERT_EQ(symlink("folder.tga", dir.file("pics/to-folder.tga").c_str()), 0);
    RunResult result = run_batch(dir, {"pics"});
    EXPECT_EQ(result.exit_status, 1);
    for (const char* line : {"tavrel-batch: pics/x.tga: No such file or directory\n",
                             "tavrel-batch: pics/loop.PIX: Too many levels of symbolic links\n"}) {
        EXPECT_NE(result.errors.find(line), std::string::npos) << line << result.errors;
    }
    // A link to a folder is passed over, as links to folders are.
    EXPECT_EQ(result.errors.find("to-folder"), std::string::npos) << result.errors;
    EXPECT_EQ(counts_of(result.errors), "1 converted, 0 refused, 2 failed, 0 skipped");
#endif
}

// The summary is the run's last line, after the note on images painted in
// stored order.
TEST(BatchHabits, TheSummaryLast) {
    TempDir dir;
    image(dir, "top.tga", 4, 0x20);
    RunResult result = run_batch(dir, {"top.tga"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.errors.find("1 stored top row first"), std::string::npos) << result.errors;
    EXPECT_EQ(counts_of(result.errors), "1 converted, 0 refused, 0 failed, 0 skipped")
        << result.errors;
}

// The forms users bring from GNU tools: --help and --version on standard
// output with status 0; every option's long form; short ones clustered or
// with their value attached; "--" before a PATH that starts with '-'.
TEST(BatchHabits, OptionForms) {
    TempDir dir;
    RunResult help = run_batch(dir, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.errors, "");
    for (const char* form : {"-j, --jobs=N", "-o, --output=DIR", "-u, --update", "-q, --quiet",
                             "-v, --verbose", "-n, --dry-run", "--files-from=FILE", "-0, --null",
                             "--origin", "--aspect=N/D", "--version", "  -- "}) {
        EXPECT_NE(help.output.find(form), std::string::npos) << form << "\n" << help.output;
    }
    for (const std::string& line : lines_of(help.output)) {
        EXPECT_LT(line.size(), 80u) << "wider than a terminal: " << line;
    }
    EXPECT_EQ(run_batch(dir, {"-h"}).output, help.output);
    RunResult version = run_batch(dir, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.output.rfind("tavrel-batch ", 0), 0u) << version.output;

    image(dir, "a.tga");
    image(dir, "-dash.tga");
    struct Case {
        std::vector<std::string> arguments;
        const char* output;  // made by the run
    };
    const Case cases[] = {
        {{"-qu", "--", "-dash.tga"}, "-dash.eps"},
        {{"--quiet", "--update", "--jobs=2", "--output=long", "a.tga"}, "long/a.eps"},
        {{"--jobs", "2", "--output", "spaced", "a.tga"}, "spaced/a.eps"},
        {{"-j2", "-qo", "cluster", "a.tga"}, "cluster/a.eps"},
        {{"-uoattached", "a.tga"}, "attached/a.eps"},
        {{"--origin", "--aspect=1/1", "-o", "origin", "a.tga"}, "origin/a.eps"},
    };
    for (const Case& c : cases) {
        RunResult result = run_batch(dir, c.arguments);
        EXPECT_EQ(result.exit_status, 0) << c.output << result.errors;
        EXPECT_TRUE(file_exists(dir.file(c.output))) << c.output << result.errors;
    }
    const std::vector<std::string> usage[] = {
        {"--quiet=yes", "a.tga"}, {"--jobs"}, {"-x", "a.tga"}, {"-qx", "a.tga"}, {"--files-from"}};
    for (const auto& arguments : usage) {
        RunResult result = run_batch(dir, arguments);
        EXPECT_EQ(result.exit_status, 2) << arguments[0];
        EXPECT_NE(result.errors.find("usage: tavrel-batch"), std::string::npos);
        EXPECT_EQ(result.output, "");
    }
}

// A dry run writes nothing and says what a real run does: the same lines as
// the real run's -v, the same refusals and counts, but for the pixel data
// that ends early, which no header shows (the man page says so) and which
// fails the real run.
TEST(BatchHabits, ADryRunAgainstARealRun) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("pics/nested"));
    image(dir, "pics/a.tga");
    image(dir, "pics/nested/b.PIX", 7);
    image(dir, "pics/same.tga");
    image(dir, "pics/same.bpx");
    image(dir, "pics/old.tga");
    TgaFixture mapped = rgb_image(2, 2);
    mapped.image_type = 1;
    write_file(dir.file("pics/mapped.tga"), mapped.build());
    TgaFixture short_data = rgb_image(4, 4);
    short_data.pixels.resize(20);
    write_file(dir.file("pics/short.tga"), short_data.build());
    // An output as new as its input: skipped by -u.
    RunResult first = run_batch(dir, {"-o", "out", "pics/old.tga"});
    ASSERT_EQ(first.exit_status, 0) << first.errors;
    std::filesystem::last_write_time(
        dir.file("out/old.eps"),
        std::filesystem::last_write_time(dir.file("pics/old.tga")) + std::chrono::seconds(5));
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            names.insert(entry.path().string());
        }
        return names;
    };
    std::set<std::string> before = listing();
    RunResult dry = run_batch(dir, {"-n", "-u", "-o", "out", "pics"});
    EXPECT_EQ(listing(), before) << "a dry run wrote";
    RunResult real = run_batch(dir, {"-v", "-u", "-o", "out", "pics"});
    EXPECT_EQ(dry.exit_status, real.exit_status);
    std::multiset<std::string> would = lines_of(dry.output);
    std::multiset<std::string> did = lines_of(real.output);
    std::string short_line = "pics" + std::string(1, FILE_SEPARATOR) + "short.tga -> out" +
                             std::string(1, FILE_SEPARATOR) + "short.eps";
    ASSERT_EQ(would.count(short_line), 1u) << dry.output;
    would.erase(short_line);
    EXPECT_EQ(would, did) << dry.output << "\n" << real.output;
    EXPECT_EQ(did.size(), 3u) << real.output;  // a, nested/b, and old's "up to date"
    EXPECT_EQ(counts_of(dry.errors), "dry run: 3 to convert, 3 refused, 0 failed, 1 skipped");
    EXPECT_EQ(counts_of(real.errors), "2 converted, 3 refused, 1 failed, 1 skipped");
    EXPECT_NE(dry.errors.find("mapped.tga: "), std::string::npos) << dry.errors;
    EXPECT_NE(dry.errors.find("gives the same output as"), std::string::npos) << dry.errors;
}

// Names from a list, as find gives them: one a line, or NUL-separated with
// -0 (then a name may hold a line end); from a file or standard input; under
// -o each keeps its whole relative path, and one that climbs out is refused.
TEST(BatchHabits, NamesFromAList) {
#ifdef _WIN32
    GTEST_SKIP() << "names with line ends, and standard input from a file, need POSIX";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("in/sub dir"));
    image(dir, "in/with space.tga");
    image(dir, "in/sub dir/line\nend.tga", 6);
    image(dir, "in/plain.tga", 7);
    write_file(dir.file("list"), std::string("in/with space.tga\nin/plain.tga\n\n"));
    RunResult lines = run_batch(dir, {"--files-from", "list", "-v"});
    EXPECT_EQ(lines.exit_status, 0) << lines.errors;
    EXPECT_EQ(lines_of(lines.output),
              (std::multiset<std::string>{"in/with space.tga -> in/with space.eps",
                                          "in/plain.tga -> in/plain.eps"}));
    // find -print0's form: a folder and the files in it, each converted once.
    write_file(dir.file("list0"), std::string("in/sub dir") + '\0' + "in/sub dir/line\nend.tga" +
                                      '\0' + "./in/plain.tga" + '\0' + "in/../in/plain.tga");
    int list = open(dir.file("list0").c_str(), O_RDONLY);
    ASSERT_GE(list, 0);
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(list, STDIN_FILENO);
        dup2(errors[1], STDERR_FILENO);
        close(errors[0]);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        exec_program({TAVREL_BATCH_PATH, "-0", "--files-from=-", "-o", "out"});
    }
    close(errors[1]);
    close(list);
    std::string text = read_to_end_and_close(errors[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
    EXPECT_TRUE(file_exists(dir.file("out/in/sub dir/line\nend.eps"))) << text;
    EXPECT_TRUE(file_exists(dir.file("out/in/plain.eps"))) << text;
    EXPECT_NE(text.find("tavrel-batch: in/../in/plain.tga: a listed name that climbs out with '..' "
                        "has no place under out\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(counts_of(text), "2 converted, 1 refused, 0 failed, 0 skipped") << text;
    RunResult missing = run_batch(dir, {"--files-from", "none"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.errors.find("tavrel-batch: none: No such file or directory\n"),
              std::string::npos)
        << missing.errors;
#endif
}

#ifndef _WIN32
namespace {

// tavrel-batch with its standard error on a pseudo-terminal of a width;
// the test reads the terminal as it goes.
class OnATerminal {
  public:
    OnATerminal(const TempDir& dir, std::vector<std::string> arguments, int columns) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        resize(columns);
        std::string slave = ptsname(master_);
        arguments.insert(arguments.begin(), TAVREL_BATCH_PATH);
        child_ = fork();
        if (child_ == 0) {
            int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
            dup2(terminal, STDERR_FILENO);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            exec_program(arguments);
        }
    }
    ~OnATerminal() {
        if (child_ > 0) waitpid(child_, nullptr, 0);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return master_ >= 0 && child_ > 0; }
    void resize(int columns) {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(master_, TIOCSWINSZ, &size);
        if (child_ > 0) kill(child_, SIGWINCH);  // a terminal's own signal goes to its session
    }
    // Reads until the text holds `what` after `from` (or 10 s pass).
    bool wait_for(const std::string& what, std::size_t from = 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find(what, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !read_some(100)) return false;
        }
        return true;
    }
    // Reads to the end; the exit status.
    int finish() {
        while (read_some(10000)) {
        }
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string text;

  private:
    bool read_some(int milliseconds) {
        struct pollfd wait = {master_, POLLIN, 0};
        if (poll(&wait, 1, milliseconds) <= 0) return true;
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    int master_ = -1;
    pid_t child_ = -1;
};

// The pieces the status line drew: the text between carriage returns that
// is neither blanks nor a whole line.
std::vector<std::string> drawn(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(at, end - at);
        if (!piece.empty() && piece.find_first_not_of(' ') != std::string::npos &&
            piece.rfind("tavrel-batch: ", 0) != 0) {
            pieces.push_back(piece);
        }
        at = end + 1;
    }
    return pieces;
}

// The FIFO's write end once the program opens it to read; -1 when it does
// not within 10 s (a test then fails instead of hanging).
int open_writer(const std::string& path) {
    for (int tries = 0; tries < 10000; ++tries) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

}  // namespace
#endif

// On a terminal 20 columns wide the status line is cut to 19 (no wrap, no
// debris); widened to 80 and told so, it is drawn whole at once.
TEST(BatchHabits, TheStatusLineFitsTheTerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pseudo-terminals and FIFOs, which Windows lacks";
#else
    TempDir dir;
    image(dir, "a.tga");
    Bytes slow = rgb_image(16, 16).build();
    ASSERT_EQ(mkfifo(dir.file("slow.tga").c_str(), 0600), 0);
    OnATerminal run(dir, {"-j", "1", "a.tga", "slow.tga"}, 20);
    if (!run.ready()) GTEST_SKIP() << "no pseudo-terminal can be had here";
    int fifo = open_writer(dir.file("slow.tga"));
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, slow.data(), 18), 18);
    ASSERT_TRUE(run.wait_for("1/2 done")) << run.text;
    std::size_t narrow = run.text.size();
    // Some drawings at 20 columns, then the resize.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    run.resize(80);
    ASSERT_TRUE(run.wait_for("1/2 done, 0 failed, ", narrow)) << run.text;
    std::size_t wide = run.text.find("1/2 done, 0 failed, ", narrow);
    ASSERT_EQ(write(fifo, slow.data() + 18, slow.size() - 18),
              static_cast<ssize_t>(slow.size() - 18));
    close(fifo);
    EXPECT_EQ(run.finish(), 0) << run.text;
    for (const std::string& piece : drawn(run.text.substr(0, wide))) {
        EXPECT_LE(piece.size(), 19u) << piece;
    }
    EXPECT_NE(run.text.find("1/2 done, 0 failed, 0.", wide), std::string::npos) << run.text;
    EXPECT_EQ(run.text.substr(run.text.rfind("tavrel-batch: ")),
              std::string("tavrel-batch: 2 converted, 0 refused, 0 failed, 0 skipped in ") +
                  run.text.substr(run.text.rfind(" in ") + 4))
        << run.text;
#endif
}

// The search counts on the status line what it has found while it goes on
// (here a list that comes through a FIFO a name at a time).
TEST(BatchHabits, TheStatusLineCountsTheSearch) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pseudo-terminals and FIFOs, which Windows lacks";
#else
    TempDir dir;
    image(dir, "a.tga");
    image(dir, "b.tga");
    ASSERT_EQ(mkfifo(dir.file("list").c_str(), 0600), 0);
    OnATerminal run(dir, {"--files-from", "list"}, 80);
    if (!run.ready()) GTEST_SKIP() << "no pseudo-terminal can be had here";
    int fifo = open_writer(dir.file("list"));
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "a.tga\n", 6), 6);
    EXPECT_TRUE(run.wait_for("1 found")) << run.text;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(write(fifo, "b.tga\n", 6), 6);
    EXPECT_TRUE(run.wait_for("2 found")) << run.text;
    close(fifo);
    EXPECT_EQ(run.finish(), 0) << run.text;
    EXPECT_TRUE(file_exists(dir.file("b.eps")));
#endif
}

// Windows' own name forms: a drive alone ("C:") is that drive's current
// folder, as dir C: has it, for a PATH and for -o; an output folder in the
// long form (\\?\C:\...) is made as other forms are.
TEST(BatchHabits, WindowsDrivesAndLongForms) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows' drive prefixes and long forms";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("work/in"));
    image(dir, "work/in/a.tga");
    std::string drive = dir.path().substr(0, 2);
    ASSERT_EQ(drive[1], ':') << dir.path();
    std::string root_output = drive + "\\a.eps";
    ASSERT_FALSE(file_exists(root_output)) << "left from elsewhere";
    RunResult here = run_program({TAVREL_BATCH_PATH, drive}, dir.file("work/in"));
    EXPECT_EQ(here.exit_status, 0) << here.errors;
    EXPECT_TRUE(file_exists(dir.file("work/in/a.eps"))) << here.errors;
    EXPECT_NE(read_file(dir.file("work/in/a.eps")).find("%%Title: " + drive + "a.eps \r\n"),
              std::string::npos);
    RunResult to_drive = run_program({TAVREL_BATCH_PATH, "-o", drive, "in"}, dir.file("work"));
    EXPECT_EQ(to_drive.exit_status, 0) << to_drive.errors;
    EXPECT_TRUE(file_exists(dir.file("work/a.eps"))) << to_drive.errors;
    bool at_root = file_exists(root_output);
    if (at_root) std::filesystem::remove(root_output);
    EXPECT_FALSE(at_root) << "written at the drive's root";

    std::string long_form =
        "\\\\?\\" + std::filesystem::path(dir.file("long/new/deeper")).make_preferred().string();
    RunResult long_output = run_batch(dir, {"-o", long_form, "work/in/a.tga"});
    EXPECT_EQ(long_output.exit_status, 0) << long_output.errors;
    EXPECT_TRUE(file_exists(dir.file("long/new/deeper/a.eps"))) << long_output.errors;
#endif
}

// Names that differ in letter case beyond A-Z are one file to Windows:
// their outputs collide, and both are refused, as A-Z pairs are.
TEST(BatchHabits, WindowsCaseBeyondAsciiCollides) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows' own case rule";
#else
    TempDir dir;
    std::filesystem::path pics = std::filesystem::path(dir.path()) / "pics";
    std::filesystem::create_directories(pics);
    Bytes bytes = rgb_image(4, 3).build();
    for (const char8_t* name :
         {u8"\u00C4pfel.tga", u8"\u00E4pfel.PIX", u8"\u0424\u041E\u0422\u041E.tga",
          u8"\u0444\u043E\u0442\u043E.bpx", u8"plain.tga"}) {
        // By the wide name: the test's narrow names are in the ANSI code page.
        std::ofstream file(pics / std::filesystem::path(name), std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    RunResult result = run_batch(dir, {"pics"});
    EXPECT_EQ(result.exit_status, 1) << result.errors << result.output;
    EXPECT_EQ(counts_of(result.errors), "1 converted, 4 refused, 0 failed, 0 skipped")
        << result.errors;
#endif
}

// Names DOS keeps for devices, in any letter case and with any extension,
// are refused with the reason, never opened (a serial port would wait for
// ever); the other images are converted.
TEST(BatchHabits, WindowsDeviceNamesRefused) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows' device names";
#else
    TempDir dir;
    image(dir, "a.tga");
    std::filesystem::create_directories(dir.file("sub"));
    RunResult result =
        run_batch(dir, {"aux.tga", "com1.PIX", "sub/CON.tga", "Lpt9.x.bpx", "a.tga"});
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    for (const char* line :
         {"tavrel-batch: aux.tga: a name Windows keeps for the device AUX",
          "tavrel-batch: com1.PIX: a name Windows keeps for the device COM1",
          "tavrel-batch: sub/CON.tga: a name Windows keeps for the device CON",
          "tavrel-batch: Lpt9.x.bpx: a name Windows keeps for the device LPT9"}) {
        EXPECT_NE(result.errors.find(line), std::string::npos) << line << "\n" << result.errors;
    }
    EXPECT_EQ(counts_of(result.errors), "1 converted, 4 refused, 0 failed, 0 skipped");

    // Files of such names in a folder (copied from a share), made through
    // the long form, which names no device.
    std::filesystem::create_directories(dir.file("share"));
    std::filesystem::path share = std::filesystem::absolute(dir.file("share")).make_preferred();
    Bytes bytes = rgb_image(4, 3).build();
    bool made = true;
    for (const char* name : {"aux.tga", "com1.PIX", "CON.tga", "b.tga"}) {
        std::ofstream file(std::filesystem::path(L"\\\\?\\" + share.wstring() + L"\\") / name,
                           std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        made = made && file.good();
    }
    if (!made) {
        std::filesystem::remove_all(L"\\\\?\\" + share.wstring());
        GTEST_SKIP() << "the long form cannot make the files here";
    }
    RunResult folder = run_batch(dir, {"share"});
    EXPECT_EQ(folder.exit_status, 1) << folder.errors;
    EXPECT_EQ(counts_of(folder.errors), "1 converted, 3 refused, 0 failed, 0 skipped")
        << folder.errors;
    // Removed by the long form too: the folder's own removal would name the
    // devices.
    std::filesystem::remove_all(L"\\\\?\\" + share.wstring());
#endif
}

// The README's and the man page's tavrel-batch commands, run as printed
// (by sh, with HOME a folder of images and the build's programs first on
// PATH), from inside the folder of images: each ends with status 0.
TEST(BatchHabits, TheDocumentsCommandsRunAsPrinted) {
#if defined(_WIN32) || defined(TAVREL_EMULATOR)
    GTEST_SKIP() << "runs the commands by sh, with the programs on PATH";
#else
    std::vector<std::string> commands;
    auto take = [&](std::string line) {
        std::size_t comment = line.find("  #");
        if (comment != std::string::npos) line.resize(comment);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!commands.empty() && !commands.back().empty() && commands.back().back() == '|') {
            commands.back() += " " + line;
        } else if (line.find("tavrel-batch") != std::string::npos) {
            commands.push_back(line);
        }
    };
    auto take_lines = [&](const std::string& text) {  // in their order
        for (std::size_t from = 0, stop; from < text.size(); from = stop + 1) {
            stop = text.find('\n', from);
            if (stop == std::string::npos) stop = text.size();
            take(text.substr(from, stop - from));
        }
    };
    std::string readme = read_file(TAVREL_SOURCE_DIR "/README.md");
    std::size_t at = readme.find("```sh\n", readme.find("### Converting a folder"));
    std::size_t end = readme.find("```\n", at + 6);
    ASSERT_NE(at, std::string::npos);
    take_lines(readme.substr(at + 6, end - at - 6));
    std::size_t readme_commands = commands.size();
    std::string page = read_file(TAVREL_SOURCE_DIR "/docs/tavrel-batch.1.in");
    at = page.find(".nf\n", page.find(".SH EXAMPLES"));
    end = page.find(".fi\n", at);
    ASSERT_NE(at, std::string::npos);
    std::string examples = page.substr(at + 4, end - at - 4);
    for (std::size_t dash; (dash = examples.find("\\-")) != std::string::npos;) {
        examples.erase(dash, 1);
    }
    take_lines(examples);
    ASSERT_GE(readme_commands, 4u);
    ASSERT_GE(commands.size(), readme_commands + 5);

    TempDir home;
    std::filesystem::create_directories(home.file("scans/nested"));
    image(home, "scans/a.tga");
    image(home, "scans/nested/B.PIX", 6);
    image(home, "scans/top.tga", 4, 0x20);
    std::string bin = std::filesystem::path(TAVREL_BATCH_PATH).parent_path().string();
    for (const std::string& command : commands) {
        RunResult result = run_program(
            {"sh", "-c", "HOME='" + home.path() + "' PATH='" + bin + "':\"$PATH\"; " + command},
            home.file("scans"));
        EXPECT_EQ(result.exit_status, 0) << command << "\n" << result.errors;
    }
    EXPECT_TRUE(file_exists(home.file("eps/nested/B.eps")));
#endif
}
