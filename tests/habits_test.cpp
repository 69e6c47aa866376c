// A Unix user's ordinary habits: the console redirected onto the output, a
// console nobody reads, an output through a symbolic link, a FIFO or a pipe
// as the output, and the one-line reasons on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <signal.h>
#include <sys/wait.h>
#endif

using namespace tavrel;

namespace {

// Runs tavrel in dir with standard output on the file `stdout_name` (as
// `> stdout_name` does) and descriptor 3 on `fd3` when given; the exit status.
#ifndef _WIN32
int run_redirected(const TempDir& dir, const std::vector<std::string>& arguments,
                   const std::string& stdout_name, int fd3 = -1) {
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        int out = open(stdout_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        close(out);
        if (fd3 >= 0 && fd3 != 3) {
            dup2(fd3, 3);
            close(fd3);
        }
        std::vector<std::string> argv = {TAVREL_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        exec_program(argv);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif  // _WIN32

#ifndef _WIN32
bool have_ghostscript() {
    return access("/usr/bin/gs", X_OK) == 0;
}

// Ghostscript reads the document to its end without an error.
void expect_ghostscript_reads(const TempDir& dir, const std::string& eps) {
    if (!have_ghostscript()) return;
    RunResult gs = run_program({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop",
                                "-sDEVICE=nullpage", eps},
                               dir.path());
    EXPECT_EQ(gs.exit_status, 0) << gs.output << gs.errors;
    EXPECT_EQ(gs.output + gs.errors, "");
}

#endif

}  // namespace

// `tavrel photo.pix > photo.eps` and `tavrel photo.pix /dev/stdout > out.eps`:
// the console is the output. Refused before anything is written: the file
// holds only what the shell's redirection put there, the console text.
TEST(UnixHabits, TheConsoleIsNeverTheOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "redirects the console after fork, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("photo.pix"), rgb_image(3, 2).build());
    struct Case {
        std::vector<std::string> arguments;
        std::string redirected, output_name;
    };
    for (const Case& c : {Case{{"photo.pix"}, "photo.eps", "photo.eps"},
                          Case{{"photo.pix", "/dev/stdout"}, "out.eps", "/dev/stdout"},
                          Case{{"photo.pix", "./photo.eps"}, "photo.eps", "./photo.eps"}}) {
        EXPECT_EQ(run_redirected(dir, c.arguments, c.redirected), 3) << c.output_name;
        EXPECT_EQ(read_file(dir.file(c.redirected)),
                  BANNER + "\r\n\aOutput " + c.output_name + " is the console output\r\n")
            << c.output_name;
        ::unlink(dir.file(c.redirected).c_str());
    }
#endif
}

// Through a symbolic link the partial file is the link's target: a failed
// or interrupted conversion removes the target and leaves the link alone.
TEST(UnixHabits, CleanUpRemovesTheLinksTarget) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, symbolic links, POSIX signals, POSIX pipes, which Windows lacks";
#else
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("keep").c_str(), 0755), 0);
    ASSERT_EQ(symlink("keep/t.eps", dir.file("l.eps").c_str()), 0);
    TgaFixture cut = rgb_image(64, 4000);
    cut.pixels.resize(cut.pixels.size() / 2);
    write_file(dir.file("short.pix"), cut.build());
    RunResult result = run_program({TAVREL_PATH, "short.pix", "l.eps"}, dir.path());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors, "tavrel: short.pix: the image data ends early\n");
    EXPECT_FALSE(file_exists(dir.file("keep/t.eps")));
    struct stat link {};
    ASSERT_EQ(lstat(dir.file("l.eps").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));

    // An interrupt: the console is a pipe nobody reads, so that tavrel
    // blocks in the middle of the conversion; then the signal comes.
    write_file(dir.file("tall.pix"), rgb_image(1, 60000).build());
    int console = -1;
    pid_t child =
        start_with_piped_console(dir.path(), {TAVREL_PATH, "tall.pix", "l.eps"}, &console);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 500 && !file_exists(dir.file("keep/t.eps")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(file_exists(dir.file("keep/t.eps")));
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    close(console);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_FALSE(file_exists(dir.file("keep/t.eps")));
    ASSERT_EQ(lstat(dir.file("l.eps").c_str(), &link), 0);
#endif
}

// A FIFO and a pipe get exactly the bytes a file of the same name gets: the
// box line is written in the header at once, since it cannot be patched.
TEST(UnixHabits, AFifoOrAPipeGetsTheFilesBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork, FIFOs, POSIX pipes, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("photo.pix"), rgb_image(300, 200).build());
    ASSERT_EQ(run_program({TAVREL_PATH, "photo.pix", "p.eps"}, dir.path()).exit_status, 0);
    std::string reference = read_file(dir.file("p.eps"));
    ASSERT_EQ(::unlink(dir.file("p.eps").c_str()), 0);

    // `mkfifo p.eps; tavrel photo.pix p.eps & cat p.eps`
    ASSERT_EQ(mkfifo(dir.file("p.eps").c_str(), 0600), 0);
    pid_t reader = fork();
    if (reader == 0) {
        int in = open(dir.file("p.eps").c_str(), O_RDONLY);
        int out = open(dir.file("from-fifo.eps").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buffer[65536];
        ssize_t got;
        while (in >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
            if (write(out, buffer, static_cast<std::size_t>(got)) != got) _exit(1);
        }
        _exit(0);
    }
    RunResult fifo = run_program({TAVREL_PATH, "photo.pix", "p.eps"}, dir.path());
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(fifo.exit_status, 0) << fifo.errors;
    EXPECT_TRUE(read_file(dir.file("from-fifo.eps")) == reference);
    expect_ghostscript_reads(dir, dir.file("from-fifo.eps"));

    // `tavrel photo.pix >(cat > piped.eps)`: the name /dev/fd/3, a pipe. Its
    // reference is a regular file under the same name.
    int file = open(dir.file("ref-fd.eps").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(run_redirected(dir, {"photo.pix", "/dev/fd/3"}, "console.txt", file), 0);
    close(file);
    std::string fd_reference = read_file(dir.file("ref-fd.eps"));
    ASSERT_NE(fd_reference.find("%%Title: /dev/fd/3 \r\n"), std::string::npos);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t drain = fork();
    if (drain == 0) {
        close(pipe_ends[1]);
        int out = open(dir.file("piped.eps").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buffer[65536];
        ssize_t got;
        while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
            if (write(out, buffer, static_cast<std::size_t>(got)) != got) _exit(1);
        }
        _exit(0);
    }
    close(pipe_ends[0]);
    EXPECT_EQ(run_redirected(dir, {"photo.pix", "/dev/fd/3"}, "console.txt", pipe_ends[1]), 0);
    close(pipe_ends[1]);
    waitpid(drain, nullptr, 0);
    EXPECT_TRUE(read_file(dir.file("piped.eps")) == fd_reference);
#endif
}

// Every failure names the file and the system's reason on standard error,
// one line in the form of Unix tools; standard output keeps its bytes.
TEST(UnixHabits, AReasonOnStandardError) {
#ifdef _WIN32
    GTEST_SKIP() << "needs /dev/full, a folder root cannot write and strerror's texts, which "
                    "Windows lacks or words otherwise";
#else
    TempDir dir;
    write_file(dir.file("photo.pix"), rgb_image(300, 200).build());
    TgaFixture mapped = rgb_image(2, 2);
    mapped.image_type = 1;
    write_file(dir.file("mapped.pix"), mapped.build());
    std::string long_name(300, 'n');
    struct Case {
        std::vector<std::string> arguments;
        int exit_status;
        std::string console_tail, errors;
    };
    std::vector<Case> cases = {
        {{"photo.pix", "none/out.eps"},
         1,
         "\r\n\aError making EPS file",
         "tavrel: none/out.eps: No such file or directory\n"},
        {{"photo.pix", long_name + ".eps"},
         1,
         "\r\n\aError making EPS file",
         "tavrel: " + long_name + ".eps: File name too long\n"},
        {{"NONE.PIX"},
         3,
         "\r\n\aUnable to process NONE.PIX\r\n",
         "tavrel: NONE.PIX: No such file or directory\n"},
        {{"mapped.pix"},
         3,
         "\r\n\aUnable to process mapped.pix\r\n",
         "tavrel: mapped.pix: not an uncompressed true-colour TGA image (type 2)\n"},
        {{"SUNSET"},
         2,
         "\r\nUsage: tavrel filename.pix [newname]\r\n",
         "tavrel: SUNSET: not a .pix, .tga or .bpx name (the extension starts at the first "
         "'.')\n"},
        {{},
         2,
         "\r\nUsage: tavrelf filename.pix [newname]\r\n",
         "tavrel: no input file named; usage: tavrel FILE.PIX [NEWNAME]\n"},
        {{"photo.pix", "photo.pix"},
         2,
         "\r\n\aOutput photo.pix is an image: convert one image at a time\r\n",
         "tavrel: photo.pix: an output named as an image; convert one image at a time\n"},
        {{"photo.pix", "./photo.PIX.eps"}, 0, "", ""},
    };
    if (access("/dev/full", W_OK) == 0) {
        cases.push_back({{"photo.pix", "/dev/full"},
                         1,
                         "\r\n\aError making EPS file",
                         "tavrel: /dev/full: No space left on device\n"});
    }
    if (geteuid() != 0) {  // root writes into a read-only directory all the same
        ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
        cases.push_back({{"photo.pix", "locked/out.eps"},
                         1,
                         "\r\n\aError making EPS file",
                         "tavrel: locked/out.eps: Permission denied\n"});
    }
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {TAVREL_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        RunResult result = run_program(arguments, dir.path());
        std::string what = c.arguments.empty() ? "(none)" : c.arguments.back();
        EXPECT_EQ(result.exit_status, c.exit_status) << what;
        EXPECT_EQ(result.errors, c.errors) << what;
        ASSERT_GE(result.output.size(), c.console_tail.size()) << what;
        EXPECT_EQ(result.output.substr(result.output.size() - c.console_tail.size()),
                  c.console_tail)
            << what;
    }
#endif
}
