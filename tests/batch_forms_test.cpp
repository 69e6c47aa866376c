// tavrel-batch as its manual page describes it, from outside: each form of
// its options on one 4 x 4 image with the status and output it must give;
// what a search finds (links to images, a file named just ".tga", a FIFO
// named directly); a tree of more folders than the descriptors allowed; and
// the reasons given for outputs that cannot be written where asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

using namespace tavrel;

namespace {

RunResult batch(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAVREL_BATCH_PATH);
    return run_program(arguments, dir.path());
}

Bytes four_by_four() {
    TgaFixture image = rgb_image(4, 4);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 5);
    }
    return image.build();
}

// What tavrel writes for the image under this output name (the title
// carries the name), in a folder of its own.
std::string tavrel_bytes(const Bytes& image, const std::string& output) {
    TempDir reference;
    write_file(reference.file("REF.TGA"), image);
    std::filesystem::path out(reference.file(output));
    std::filesystem::create_directories(out.parent_path());
    RunResult result = run_program({TAVREL_PATH, "REF.TGA", output}, reference.path());
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    return read_file(out.string());
}

// A path as the batch forms it: the platform's separator between a folder
// and the names below it.
std::string formed(std::string path) {
    for (char& c : path) {
        if (c == '/') c = FILE_SEPARATOR;
    }
    return path;
}

// The summary's counts.
[[maybe_unused]] std::string counts(const std::string& errors) {
    std::size_t at = errors.rfind("tavrel-batch: ");
    if (at == std::string::npos) return "";
    std::size_t end = errors.find(" in ", at);
    return errors.substr(at + 14, end - at - 14);
}

}  // namespace

// Every form of the options: values attached or apart, --aspect=N/D, "--"
// before a name that starts with '-', and values that are not numbers.
TEST(BatchForms, EachFormOfTheOptions) {
    const Bytes image = four_by_four();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* output;  // the file it must write, or null for none
        const char* box;     // the box line it must carry, or null for tavrel's bytes
    };
    const char* square = "%%BoundingBox: 72.00 72.00 540.00 540.00";
    const Case cases[] = {
        {{"-j4", "a.tga"}, 0, "a.eps", nullptr},
        {{"-j", "4", "a.tga"}, 0, "a.eps", nullptr},
        {{"-j1024", "a.tga"}, 0, "a.eps", nullptr},
        {{"-j", "4x", "a.tga"}, 2, nullptr, nullptr},
        {{"-j4x", "a.tga"}, 2, nullptr, nullptr},
        {{"-j", "1025", "a.tga"}, 2, nullptr, nullptr},
        {{"-j", "-1", "a.tga"}, 2, nullptr, nullptr},
        {{"-oout", "a.tga"}, 0, "out/a.eps", nullptr},
        {{"-o", "out", "a.tga"}, 0, "out/a.eps", nullptr},
        {{"-j2", "-oout", "-q", "a.tga"}, 0, "out/a.eps", nullptr},
        {{"--aspect=1/1", "a.tga"}, 0, "a.eps", square},
        {{"--aspect", "1/1", "a.tga"}, 0, "a.eps", square},
        {{"--aspect=1/0", "a.tga"}, 2, nullptr, nullptr},
        {{"--aspect=", "a.tga"}, 2, nullptr, nullptr},
        {{"--origin", "a.tga"}, 0, "a.eps", nullptr},
        {{"--", "-x.tga"}, 0, "-x.eps", nullptr},
        {{"-x.tga"}, 2, nullptr, nullptr},
        {{"-u", "--", "a.tga"}, 0, "a.eps", nullptr},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& argument : c.arguments) what += argument + " ";
        TempDir dir;
        write_file(dir.file("a.tga"), image);
        write_file(dir.file("-x.tga"), image);
        RunResult result = batch(dir, c.arguments);
        EXPECT_EQ(result.exit_status, c.status) << what << "\n" << result.errors;
        if (c.status == 2) {
            EXPECT_NE(result.errors.find("usage: tavrel-batch"), std::string::npos) << what;
        }
        for (const char* name : {"a.eps", "-x.eps", "out/a.eps"}) {
            bool wanted = c.output != nullptr && std::string(name) == c.output;
            EXPECT_EQ(file_exists(dir.file(name)), wanted) << what << ": " << name;
        }
        if (c.output == nullptr || !file_exists(dir.file(c.output))) continue;
        std::string written = read_file(dir.file(c.output));
        if (c.box == nullptr) {
            EXPECT_TRUE(written == tavrel_bytes(image, formed(c.output))) << what;
        } else {
            EXPECT_NE(written.find(c.box), std::string::npos) << what << "\n" << written;
        }
    }
}

// What the search finds: a link to an image inside a folder (followed), a
// link to a folder (not), a file named ".tga" (hidden, its extension .tga),
// and a FIFO named directly, read as tavrel reads it.
TEST(BatchForms, WhatTheSearchFinds) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links and FIFOs as POSIX makes them";
#else
    const Bytes image = four_by_four();
    TempDir dir;
    std::filesystem::create_directories(dir.file("pics"));
    std::filesystem::create_directories(dir.file("elsewhere/inner"));
    write_file(dir.file("elsewhere/real.tga"), image);
    write_file(dir.file("elsewhere/inner/deep.tga"), image);
    write_file(dir.file("pics/.tga"), image);
    std::filesystem::create_symlink("../elsewhere/real.tga", dir.file("pics/link.tga"));
    std::filesystem::create_symlink("../elsewhere/inner", dir.file("pics/folder-link"));
    RunResult found = batch(dir, {"pics"});
    EXPECT_EQ(found.exit_status, 0) << found.errors;
    EXPECT_EQ(counts(found.errors), "2 converted, 0 refused, 0 failed, 0 skipped") << found.errors;
    EXPECT_TRUE(file_exists(dir.file("pics/link.eps")));
    EXPECT_TRUE(file_exists(dir.file("pics/.eps")));
    EXPECT_FALSE(file_exists(dir.file("pics/folder-link/deep.eps")));
    if (file_exists(dir.file("pics/link.eps"))) {
        EXPECT_TRUE(read_file(dir.file("pics/link.eps")) == tavrel_bytes(image, "pics/link.eps"));
    }

    FifoFeeder feeder(dir.file("fifo.tga"), image, {});
    RunResult fifo = batch(dir, {"fifo.tga"});
    EXPECT_EQ(fifo.exit_status, 0) << fifo.errors;
    EXPECT_EQ(counts(fifo.errors), "1 converted, 0 refused, 0 failed, 0 skipped") << fifo.errors;
    ASSERT_TRUE(file_exists(dir.file("fifo.eps")));
    EXPECT_TRUE(read_file(dir.file("fifo.eps")) == tavrel_bytes(image, "fifo.eps"));
#endif
}

// Forty folders of an image each, under a limit of 24 open descriptors: a
// folder's descriptor is closed once it is listed, and every image converts.
TEST(BatchForms, MoreFoldersThanDescriptors) {
#if defined(_WIN32) || defined(TAVREL_EMULATOR)
    GTEST_SKIP() << "needs ulimit -n (setrlimit) and the program run natively by a shell";
#else
    const Bytes image = four_by_four();
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        std::string folder = "tree/f" + std::to_string(i);
        std::filesystem::create_directories(dir.file(folder));
        write_file(dir.file(folder + "/i.tga"), image);
    }
    RunResult result = run_program(
        {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" -j 2 tree", TAVREL_BATCH_PATH}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(counts(result.errors), "40 converted, 0 refused, 0 failed, 0 skipped")
        << result.errors;
#endif
}

// The reasons for outputs that cannot be where they are asked for: a file
// where a folder of the output's path should be is no folder (mkdir(2):
// ENOTDIR); tavrel's own lines for an output named as an image, one that is
// the input under another name, and an input that is a folder (read(2):
// EISDIR), never taken for data that ends early.
TEST(BatchForms, Reasons) {
#ifdef _WIN32
    GTEST_SKIP() << "needs hard links and POSIX error texts";
#else
    const Bytes image = four_by_four();
    TempDir dir;
    write_file(dir.file("a.tga"), image);
    write_file(dir.file("afile"), std::string("not a folder"));
    std::filesystem::create_directories(dir.file("folder.tga"));
    std::filesystem::create_hard_link(dir.file("a.tga"), dir.file("same.eps"));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {{TAVREL_BATCH_PATH, "-o", "afile/sub", "a.tga"},
         1,
         "tavrel-batch: afile/sub/a.eps: its folder cannot be made: Not a directory\n"},
        {{TAVREL_BATCH_PATH, "-o", "afile", "a.tga"},
         1,
         "tavrel-batch: afile/a.eps: its folder cannot be made: Not a directory\n"},
        {{TAVREL_PATH, "a.tga", "b.tga"},
         2,
         "tavrel: b.tga: an output named as an image; convert one image at a time\n"},
        {{TAVREL_PATH, "a.tga", "same.eps"}, 3, "tavrel: same.eps: the output is the input file\n"},
        {{TAVREL_PATH, "folder.tga"}, 3, "tavrel: folder.tga: Is a directory\n"},
    };
    for (const Case& c : cases) {
        RunResult result = run_program(c.arguments, dir.path());
        EXPECT_EQ(result.exit_status, c.status) << c.line << result.errors;
        EXPECT_NE(result.errors.find(c.line), std::string::npos) << c.line << result.errors;
    }
    EXPECT_EQ(read_file(dir.file("same.eps")), read_file(dir.file("a.tga")));
    EXPECT_EQ(read_file(dir.file("afile")), "not a folder");
#endif
}

// The status line on a terminal, read back from a pseudo-terminal: the first
// one drawn on a fresh line with no clearing before it; every later one, a
// file's line and the summary each after the exact clearing of the line
// shown ("\r", a blank for each of its characters, "\r"); the rate and the
// time left never negative or infinite. An image converted gives the
// rate (its size and the 5-byte file's make the bytes to go); slow FIFOs
// before and after it keep the line up; the 5-byte file is refused under it.
TEST(BatchForms, TheStatusLineOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pseudo-terminals and FIFOs, which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("a.tga"), four_by_four());
    write_file(dir.file("short.tga"), std::string("12345"));
    // Each FIFO trickles in for about a fifth of a second: the first before
    // any byte is done (no rate yet), the second after the image.
    FifoFeeder first(dir.file("slow1.tga"), rgb_image(16, 16).build(), {{18, false}, {600, true}});
    FifoFeeder second(dir.file("slow2.tga"), rgb_image(16, 16).build(), {{18, false}, {600, true}});
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    std::string terminal_name = ptsname(master);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int terminal = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
        struct termios modes {};
        if (tcgetattr(terminal, &modes) == 0) {
            modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
            (void)tcsetattr(terminal, TCSANOW, &modes);
        }
        dup2(terminal, STDERR_FILENO);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        exec_program(
            {TAVREL_BATCH_PATH, "-j", "1", "slow1.tga", "a.tga", "slow2.tga", "short.tga"});
    }
    std::string text = read_to_end_and_close(master);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << text;

    const std::regex drawn(
        R"((\d+)/4 done, (\d+) failed, (\d+\.\d) MB/s, (\d+(\.\d\d)? s|\?) left)");
    const std::regex searching(R"(\d+ found, searching)");
    std::size_t shown = 0;  // the characters of the line on the terminal
    std::size_t at = 0;
    int lines = 0;
    int statuses = 0;
    int unknown_left = 0;  // "? left": no byte done yet
    auto clearing = [](std::size_t size) {
        std::string blanks(size + 2, ' ');
        blanks.front() = '\r';
        blanks.back() = '\r';
        return blanks;
    };
    while (at < text.size()) {
        if (shown > 0) {
            std::string clear = clearing(shown);
            ASSERT_EQ(text.compare(at, clear.size(), clear), 0) << "not cleared at " << at << ":\n"
                                                                << text;
            at += clear.size();
            shown = 0;
            continue;
        }
        ASSERT_NE(text[at], '\r') << "a clearing with nothing shown at " << at << ":\n" << text;
        std::smatch match;
        std::string rest = text.substr(at);
        // While the search runs, the line counts what it has found.
        if (std::regex_search(rest, match, searching, std::regex_constants::match_continuous)) {
            shown = static_cast<std::size_t>(match.length(0));
            at += shown;
            continue;
        }
        if (std::regex_search(rest, match, drawn, std::regex_constants::match_continuous)) {
            ++statuses;
            unknown_left += match[4] == "?";
            shown = static_cast<std::size_t>(match.length(0));
            at += shown;
            continue;
        }
        ASSERT_EQ(text.compare(at, 14, "tavrel-batch: "), 0) << at << ":\n" << text;
        std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << text;
        ++lines;
        at = end + 1;
    }
    EXPECT_GT(unknown_left, 0) << text;
    EXPECT_GT(statuses - unknown_left, 0) << "a time left once the image is done:\n" << text;
    EXPECT_EQ(lines, 2) << "the refused file and the summary:\n" << text;
    EXPECT_NE(text.find("tavrel-batch: short.tga: the file ends inside its header or ID field\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    std::string unnamed = std::regex_replace(text, std::regex("tavrel-batch"), "");
    EXPECT_EQ(unnamed.find('-'), std::string::npos) << "nothing negative:\n" << text;
#endif
}

// A folder that cannot be listed is named and counted as failed; so is an
// input or an output that cannot be opened. Descriptors run out to make them
// happen (getrlimit(2): open(2) and opendir(3) then fail with EMFILE), the
// limit raised from 3 until the image converts: a program linked statically
// meets the folder's listing at 3, then the output beside the open input;
// one that loads shared libraries starts only with more, and meets what it
// meets.
TEST(BatchForms, WhatCannotBeOpenedIsNamed) {
#if defined(_WIN32) || defined(TAVREL_EMULATOR)
    GTEST_SKIP() << "needs ulimit -n (setrlimit) and the program run natively by a shell";
#else
    TempDir dir;
    std::filesystem::create_directories(dir.file("tree/sub"));
    write_file(dir.file("tree/sub/i.tga"), four_by_four());
    const std::string listing = "tavrel-batch: tree: Too many open files\n";
    const std::string opening = "tavrel-batch: tree/sub/i.tga: Too many open files\n";
    const std::string creating = "tavrel-batch: tree/sub/i.eps: Too many open files\n";
    int lowest = 0;  // the lowest limit the program starts under
    bool listing_seen = false;
    bool creating_seen = false;
    bool converted = false;
    for (int limit = 3; limit <= 64 && !converted; ++limit) {
        RunResult result = run_program(
            {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" -j 1 tree",
             TAVREL_BATCH_PATH},
            dir.path());
        if (result.errors.find(" converted, ") == std::string::npos) continue;  // not started
        if (lowest == 0) lowest = limit;
        converted = result.exit_status == 0;
        if (converted) break;
        std::string what = "ulimit -n " + std::to_string(limit) + "\n" + result.errors;
        EXPECT_EQ(result.exit_status, 1) << what;
        EXPECT_EQ(counts(result.errors), "0 converted, 0 refused, 1 failed, 0 skipped") << what;
        bool listed = result.errors.find(listing) != std::string::npos;
        bool created = result.errors.find(creating) != std::string::npos;
        EXPECT_TRUE(listed || created || result.errors.find(opening) != std::string::npos)
            << "the failure named: " << what;
        listing_seen |= listed;
        creating_seen |= created;
        EXPECT_FALSE(file_exists(dir.file("tree/sub/i.eps"))) << what;
    }
    EXPECT_TRUE(converted);
    EXPECT_GT(lowest, 0);
    if (lowest == 3) {
        EXPECT_TRUE(listing_seen);
        EXPECT_TRUE(creating_seen);
    }
#endif
}
