// Faults the other suites let through, a table a class: system calls that
// fail (never retried forever), the stream's bytes around its large writes
// and its guards, the reader's row guards, the vector box and lines, the
// input file's moves over a file and a FIFO, removing only the file meant,
// the processors a process may use, and an interrupt after the end.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/base/file_io.h>
#include <tavrel/base/file_system.h>
#include <tavrel/base/processor.h>
#include <tavrel/eps/eps_writer.h>
#include <tavrel/frontend/command_line.h>
#include <tavrel/image/image_reader.h>
#include <tavrel/image/input_file.h>
#include <tavrel/program/interrupts.h>
#include <tavrel/text/fd_sink.h>
#include <tavrel/text/text_stream.h>

#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tavrel;

namespace {

std::string repeated(std::size_t size, char first) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return text;
}

}  // namespace

// Reads at positions that fail return -1 at once with the system's reason
// (read(2), pread(2): EISDIR for a folder, EBADF for a descriptor not open
// for reading), so that a bad disk's EIO ends the conversion, not loops.
TEST(FailingCalls, PositionalReadsThatFailReturnAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a folder opened as a descriptor, which Windows refuses";
#else
    TempDir dir;
    write_file(dir.file("file"), std::string("0123456789"));
    struct Case {
        const char* what;
        int fd;
        int error;
    };
    int folder = ::open(dir.path().c_str(), O_RDONLY);
    int write_only = ::open(dir.file("file").c_str(), O_WRONLY);
    ASSERT_GE(folder, 0);
    ASSERT_GE(write_only, 0);
    for (const Case& c :
         {Case{"a folder", folder, EISDIR}, Case{"write-only", write_only, EBADF}}) {
        char buffer[16];
        errno = 0;
        EXPECT_EQ(file_read_at(c.fd, buffer, sizeof buffer, 0), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        errno = 0;
        EXPECT_EQ(file_read(c.fd, buffer, sizeof buffer), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    ::close(folder);
    ::close(write_only);
#endif
}

// A sink whose write takes nothing and reports no error: the stream fails
// instead of trying again for ever, for small buffered bytes and a large
// block alike.
TEST(FailingCalls, ASinkThatWritesNothingFailsTheStream) {
    TextSink stuck;
    stuck.write = [](void*, const TextPart*, int) -> std::int64_t { return 0; };
    for (std::size_t size : {std::size_t{10}, TEXT_BUFFER_SIZE + 1}) {
        TextStream stream;
        ASSERT_EQ(text_open_sink(stream, stuck), STATUS_OK);
        std::string bytes = repeated(size, 'a');
        Status written = text_write_bytes(stream, bytes.data(), bytes.size());
        Status flushed = written == STATUS_OK ? text_flush(stream) : written;
        EXPECT_EQ(flushed, STATUS_IO_FAILED) << size;
        EXPECT_EQ(text_status(stream), STATUS_IO_FAILED) << size;
        EXPECT_EQ(text_close(stream), STATUS_IO_FAILED) << size;
    }
    TextPart parts[2] = {{"ab", 2}, {"cd", 2}};
    EXPECT_EQ(text_sink_write_all(stuck, parts, 2), -1);
}

// A few buffered bytes, then a block the buffer cannot take: the file holds
// both, in order, through a file sink and through a sink of the caller's.
TEST(StreamBytes, BufferedBytesThenALargeBlock) {
    TempDir dir;
    std::string block = repeated(TEXT_BUFFER_SIZE, 'A');
    std::string almost = repeated(TEXT_BUFFER_SIZE - 1, 'a');
    for (std::size_t buffered :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
        std::string head = repeated(buffered, '0');
        for (const std::string* tail : {&block, &almost}) {
            std::string expected = head + *tail;
            // A file.
            TextStream file;
            ASSERT_EQ(text_open_file(file, dir.file("out").c_str()), STATUS_OK);
            EXPECT_EQ(text_write_bytes(file, head.data(), head.size()), STATUS_OK);
            EXPECT_EQ(text_write_bytes(file, tail->data(), tail->size()), STATUS_OK);
            EXPECT_EQ(text_close(file), STATUS_OK);
            EXPECT_TRUE(read_file(dir.file("out")) == expected)
                << buffered << " then " << tail->size();
            // A sink that takes at most 7 bytes a call.
            MemorySink memory;
            TextStream stream;
            TextSink sink = memory.sink();
            ASSERT_EQ(text_open_sink(stream, sink), STATUS_OK);
            EXPECT_EQ(text_write_bytes(stream, head.data(), head.size()), STATUS_OK);
            EXPECT_EQ(text_write_bytes(stream, tail->data(), tail->size()), STATUS_OK);
            EXPECT_EQ(text_flush(stream), STATUS_OK);
            EXPECT_TRUE(memory.bytes == expected) << buffered << " then " << tail->size();
            (void)text_close(stream);
        }
    }
}

// Parts with an empty one among them, and more parts than one system call
// takes, reach the file whole and in order.
TEST(StreamBytes, ManyPartsThroughAFileSink) {
    TempDir dir;
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) {
        std::string text = "p";
        text += std::to_string(i);
        twenty.push_back(i % 5 == 3 ? std::string() : text);
    }
    const std::vector<std::vector<std::string>> cases = {{"ab", "", "cd"}, {"", "x"}, twenty};
    for (const std::vector<std::string>& texts : cases) {
        TextSink sink;
        FileIdentity identity;
        ASSERT_EQ(fd_sink_create(dir.file("parts").c_str(), &sink, &identity), STATUS_OK);
        std::vector<TextPart> parts;
        std::string expected;
        for (const std::string& text : texts) {
            parts.push_back(TextPart{text.data(), text.size()});
            expected += text;
        }
        EXPECT_EQ(text_sink_write_all(sink, parts.data(), static_cast<int>(parts.size())), 0);
        EXPECT_EQ(sink.close(sink.context), 0);
        EXPECT_EQ(read_file(dir.file("parts")), expected);
    }
}

// The fast path's guards: a commit with no room reserved, or beyond it,
// fails the stream, and nothing of it is written.
TEST(StreamBytes, CommitsBeyondTheReservation) {
    for (std::size_t reserved : {std::size_t{0}, std::size_t{10}}) {
        MemorySink memory;
        TextStream stream;
        ASSERT_EQ(text_open_sink(stream, memory.sink()), STATUS_OK);
        ASSERT_EQ(text_write_bytes(stream, "head", 4), STATUS_OK);
        if (reserved > 0) {
            char* room = text_reserve(stream, reserved);
            ASSERT_NE(room, nullptr);
            std::memset(room, 'r', reserved);
        }
        EXPECT_EQ(text_commit(stream, reserved + 1), STATUS_IO_FAILED) << reserved;
        EXPECT_EQ(text_status(stream), STATUS_IO_FAILED) << reserved;
        EXPECT_EQ(text_write_bytes(stream, "x", 1), STATUS_IO_FAILED);
        (void)text_close(stream);
        EXPECT_EQ(memory.bytes.find('r'), std::string::npos) << reserved;
    }
}

// Rows outside the image, and columns past its width, are refused by every
// row call, never read or unpacked past the buffers.
TEST(ReaderGuards, RowsAndColumnsOutsideTheImage) {
    TempDir dir;
    write_file(dir.file("in.tga"), rgb_image(4, 3).build());
    ImageReader reader;
    ASSERT_EQ(image_open(reader, dir.file("in.tga").c_str()), IMAGE_OK);
    std::uint8_t raw[4 * 3 * 3 + 16] = {};
    std::uint8_t out[4 * 3 + 16] = {};
    struct Rows {
        std::int32_t row;
        std::int32_t rows;
    };
    for (Rows r : {Rows{-1, 1}, Rows{0, -1}, Rows{3, 1}, Rows{2, 2}, Rows{-2, 3}}) {
        errno = 0;
        EXPECT_EQ(image_read_rows_at(reader, r.row, r.rows, raw), -1) << r.row << "+" << r.rows;
        EXPECT_EQ(errno, EINVAL) << r.row << "+" << r.rows;
    }
    EXPECT_EQ(image_read_rows_at(reader, 0, 3, raw), 36);
    struct Columns {
        std::int32_t first;
        std::int32_t last;
        std::int32_t row;
    };
    for (Columns c : {Columns{0, 3, -1}, Columns{0, 3, 3}, Columns{0, 4, 0}, Columns{-1, 3, 0},
                      Columns{3, 1, 0}}) {
        std::string what = std::to_string(c.first) + ".." + std::to_string(c.last) + " of row " +
                           std::to_string(c.row);
        EXPECT_EQ(image_read_row(reader, c.first, c.last, c.row, out), STATUS_IO_FAILED) << what;
        if (c.row == 0) {
            EXPECT_EQ(image_unpack_row(reader, raw, c.first, c.last, out), STATUS_IO_FAILED)
                << what;
        }
    }
    EXPECT_EQ(image_read_row(reader, 0, 3, 2, out), STATUS_OK);
    EXPECT_EQ(image_unpack_row(reader, raw, 0, 3, out), STATUS_OK);
}

namespace {

// A writer on a seekable sink in memory, its origin at 72 72, the vector
// prolog written (a line's start).
struct VectorPage {
    MemorySink memory;
    EpsWriter writer;
    std::size_t content = 0;  // where the content starts
    VectorPage() {
        EXPECT_EQ(text_open_sink(writer.stream, memory.sink()), STATUS_OK);
        writer.origin_x = 72;
        writer.origin_y = 72;
        EXPECT_EQ(eps_begin_document(writer), STATUS_OK);
        EXPECT_EQ(eps_define_procedures(writer, 1), STATUS_OK);
        EXPECT_EQ(text_flush(writer.stream), STATUS_OK);
        content = memory.bytes.size();
    }
    ~VectorPage() { (void)text_close(writer.stream); }
    std::string body() {
        if (writer.stream.open) (void)text_flush(writer.stream);
        return memory.bytes.substr(content);
    }
};

}  // namespace

// A path's points grow the box by the translation (moveto 10 10 and lineto
// 500 600 from 72 72: 82 82 572 672); a token then an object puts the object
// on its own line; an object then the end writes no empty line.
TEST(VectorLines, TheBoxAndWhereLinesEnd) {
    {
        VectorPage page;
        EXPECT_EQ(eps_moveto(page.writer, 10, 10), STATUS_OK);
        EXPECT_EQ(eps_lineto(page.writer, 500, 600), STATUS_OK);
        EXPECT_EQ(eps_end_vector_document(page.writer), STATUS_OK);
        EXPECT_EQ(eps_finish(page.writer), STATUS_OK);
        EXPECT_NE(page.memory.bytes.find("%%BoundingBox: 82.00 82.00 572.00 672.00"),
                  std::string::npos)
            << page.memory.bytes;
        EXPECT_EQ(page.body(), "10.00 10.00 m 500.00 600.00 l \r\nshowpage\r\n");
    }
    VectorObject object;
    ASSERT_EQ(vector_object_set_procedure(object, "P"), STATUS_OK);
    object.visible = 1;
    object.fill = 1;
    const char* placed = "0.00 0.00 x 0 0 0 r P f 0.00 0.00 x \r\n";
    const char* coloured = "0 0 0 r P f \r\n";
    struct Case {
        const char* what;
        const char* token;  // written first, when not null
        bool placed;
        std::string expected;
    };
    const Case cases[] = {
        {"a one-letter token, a placed object", "x", true, std::string("x \r\n") + placed},
        {"a one-letter token, a coloured object", "x", false, std::string("x \r\n") + coloured},
        {"a placed object at a line's start", nullptr, true, placed},
        {"a coloured object at a line's start", nullptr, false, coloured},
    };
    for (const Case& c : cases) {
        VectorPage page;
        if (c.token != nullptr) {
            EXPECT_EQ(eps_token(page.writer, c.token), STATUS_OK);
        }
        EXPECT_EQ(c.placed ? eps_draw_placed_object(page.writer, object)
                           : eps_draw_coloured_object(page.writer, object),
                  STATUS_OK);
        EXPECT_EQ(eps_end_vector_document(page.writer), STATUS_OK);
        EXPECT_EQ(page.body(), c.expected + "showpage\r\n") << c.what;
    }
}

// A vector document into a real pipe: its box is known only at the end and
// its placeholder already gone, so eps_finish fails rather than say done.
TEST(VectorLines, AVectorDocumentIntoAPipeFailsAtTheEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pipe(2)";
#else
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        EpsWriter writer;
        ASSERT_EQ(text_open_fd(writer.stream, ends[1], false), STATUS_OK);
        writer.origin_x = writer.origin_y = 72;
        ASSERT_EQ(eps_begin_document(writer), STATUS_OK);
        ASSERT_EQ(eps_moveto(writer, 1, 2), STATUS_OK);
        ASSERT_EQ(eps_end_vector_document(writer), STATUS_OK);
        EXPECT_EQ(eps_finish(writer), STATUS_IO_FAILED);
        (void)text_close(writer.stream);
    }
    ::close(ends[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    // The placeholder alone: no box line after showpage.
    std::size_t box = seen.find("%%BoundingBox:");
    ASSERT_NE(box, std::string::npos);
    EXPECT_EQ(seen.find("%%BoundingBox:", box + 1), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.size() - 10), "showpage\r\n");
#endif
}

namespace {

// The 100 bytes the input-file table reads: byte i is i + 1.
[[maybe_unused]] Bytes hundred() {
    Bytes bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

}  // namespace

// Moves over a file and over a FIFO of 100 bytes: back to byte 0, a skip
// that ends exactly at the end, one that goes past it (which a FIFO cannot
// do), and one before the start.
TEST(InputMoves, AFileAndAFifo) {
#ifdef _WIN32
    GTEST_SKIP() << "needs FIFOs (mkfifo), which Windows lacks";
#else
    TempDir dir;
    write_file(dir.file("file"), hundred());
    struct Case {
        const char* what;
        std::size_t read_first;  // bytes read before the move
        std::int64_t distance;
        Status moved;
        std::uint64_t position;  // after the move
        int next;                // the byte read next, -1 for none (the end)
        bool fifo_too;           // the same on a FIFO
    };
    const Case cases[] = {
        {"back to byte 0", 10, -10, STATUS_OK, 0, 1, true},
        {"back to byte 1", 10, -9, STATUS_OK, 1, 2, true},
        {"before the start", 10, -11, STATUS_IO_FAILED, 10, 11, true},
        {"a skip to the end", 0, 100, STATUS_OK, 100, -1, true},
        {"a skip to the last byte", 0, 99, STATUS_OK, 99, 100, true},
        {"a skip from 10 to the end", 10, 90, STATUS_OK, 100, -1, true},
    };
    for (bool fifo : {false, true}) {
        for (const Case& c : cases) {
            if (fifo && !c.fifo_too) continue;
            std::string what = std::string(c.what) + (fifo ? ", FIFO" : ", file");
            std::unique_ptr<FifoFeeder> feeder;
            std::string name = dir.file("file");
            if (fifo) {
                name = dir.file("fifo");
                feeder =
                    std::make_unique<FifoFeeder>(name, hundred(), std::vector<FifoFeeder::Piece>{});
            }
            InputFile file;
            ASSERT_EQ(input_open(file, name.c_str()), STATUS_OK) << what;
            std::uint8_t bytes[100];
            ASSERT_EQ(input_read(file, bytes, c.read_first),
                      static_cast<std::int64_t>(c.read_first));
            EXPECT_EQ(input_move(file, c.distance), c.moved) << what;
            EXPECT_EQ(input_position(file), c.position) << what;
            std::uint8_t next = 0;
            EXPECT_EQ(input_read(file, &next, 1), c.next < 0 ? 0 : 1) << what;
            if (c.next >= 0) {
                EXPECT_EQ(next, c.next) << what;
            }
            input_close(file);
        }
    }
    // A FIFO cannot go past its end: the skip fails at the end.
    {
        FifoFeeder feeder(dir.file("fifo"), hundred(), {});
        InputFile file;
        ASSERT_EQ(input_open(file, dir.file("fifo").c_str()), STATUS_OK);
        EXPECT_EQ(input_move(file, 101), STATUS_IO_FAILED);
        input_close(file);
    }
#endif
}

// A file that shrinks under the reader while it steps back past its buffer:
// a move to exactly the new end succeeds there, one past it fails.
TEST(InputMoves, AFileShrunkToTheTarget) {
#ifdef _WIN32
    GTEST_SKIP() << "needs truncate(2) on an open file";
#else
    TempDir dir;
    constexpr std::size_t READ = INPUT_BUFFER_SIZE + 100;  // read past the buffer, straight
    Bytes bytes(READ + 1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::int64_t shrunk_by : {0, 1}) {
        write_file(dir.file("file"), bytes);
        InputFile file;
        ASSERT_EQ(input_open(file, dir.file("file").c_str()), STATUS_OK);
        std::vector<std::uint8_t> data(READ);
        ASSERT_EQ(input_read(file, data.data(), READ), static_cast<std::int64_t>(READ));
        std::uint64_t target = READ - 50;
        ASSERT_EQ(::truncate(dir.file("file").c_str(), static_cast<off_t>(target) - shrunk_by), 0);
        Status moved = input_move(file, -50);
        if (shrunk_by == 0) {
            EXPECT_EQ(moved, STATUS_OK);
            EXPECT_EQ(input_position(file), target);
            std::uint8_t next = 0;
            EXPECT_EQ(input_read(file, &next, 1), 0);
        } else {
            EXPECT_EQ(moved, STATUS_IO_FAILED);
        }
        input_close(file);
    }
#endif
}

// file_remove_if_same removes the file it was given and nothing else: not a
// missing name, not a folder, not another file under the name.
TEST(RemoveIfSame, OnlyTheFileItself) {
    TempDir dir;
    write_file(dir.file("file"), std::string("file"));
    write_file(dir.file("other"), std::string("other"));
    std::filesystem::create_directories(dir.file("folder"));
    FileIdentity file = file_identity_of_name(dir.file("file").c_str());
    FileIdentity folder = file_identity_of_name(dir.file("folder").c_str());
    ASSERT_TRUE(file.known);
    struct Case {
        const char* what;
        std::string path;
        FileIdentity identity;
    };
    const Case cases[] = {
        {"a missing name", dir.file("missing"), file},
        {"a folder, its own identity", dir.file("folder"), folder},
        {"another file", dir.file("other"), file},
        {"the file, another's identity", dir.file("file"),
         file_identity_of_name(dir.file("other").c_str())},
        {"the file, an unknown identity", dir.file("file"), FileIdentity{}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(file_remove_if_same(c.path.c_str(), c.identity)) << c.what;
    }
    EXPECT_EQ(read_file(dir.file("file")), "file");
    EXPECT_EQ(read_file(dir.file("other")), "other");
    EXPECT_EQ(file_kind_of(dir.file("folder").c_str()), FileKind::folder);
    EXPECT_TRUE(file_remove_if_same(dir.file("file").c_str(), file));
    EXPECT_EQ(file_kind_of(dir.file("file").c_str()), FileKind::missing);
}

// processor_count answers the processors this process may run on
// (sched_setaffinity(2)), not the machine's.
TEST(Processors, TheAllowedSetNotTheMachine) {
#if !defined(__linux__) || defined(TAVREL_EMULATOR)
    GTEST_SKIP() << "needs sched_setaffinity (Linux, not under an emulator)";
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) mine.push_back(cpu);
    }
    if (mine.size() < 2) GTEST_SKIP() << "this process may use one processor only";
    GTEST_FLAG_SET(death_test_style, DEATH_TEST_STYLE);
    for (int count : {1, 2}) {
        EXPECT_EXIT(
            {
                cpu_set_t some;
                CPU_ZERO(&some);
                for (int i = 0; i < count; ++i) CPU_SET(mine[static_cast<std::size_t>(i)], &some);
                if (sched_setaffinity(0, sizeof some, &some) != 0) std::exit(3);
                std::exit(processor_count() == count ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << count;
    }
#endif
}

// An interrupt that arrives once the conversion has finished ends the
// process as the signal does, and leaves the complete file in place.
TEST(InterruptAfterTheEnd, TheCompleteFileStays) {
#ifdef _WIN32
    GTEST_SKIP() << "needs raise(SIGTERM) with POSIX signal handlers";
#else
    TempDir dir;
    write_file(dir.file("in.tga"), rgb_image(4, 4).build());
    RunResult reference = run_program({TAVREL_PATH, "in.tga", "ref.eps"}, dir.path());
    ASSERT_EQ(reference.exit_status, 0) << reference.errors;
    std::string expected = read_file(dir.file("ref.eps"));
    std::string input = dir.file("in.tga");
    std::string output = dir.file("out.eps");
    std::string program = "tavrel";
    std::vector<char*> arguments = {program.data(), input.data(), output.data(), nullptr};
    // A child of this process, which sees this folder: the program's entry,
    // then the signal.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, 1);
        install_interrupt_cleanup();
        if (tavrel_main(3, arguments.data()) != 0) ::_exit(1);
        std::raise(SIGTERM);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_TRUE(file_exists(output));
    // The title is the output name as given; the rest is the program's.
    std::string got = read_file(output);
    EXPECT_EQ(got.substr(got.find("%%Creator")), expected.substr(expected.find("%%Creator")));
#endif
}

// The clean-up's handler run while its signal is blocked, as a sanitizer's
// late delivery runs it inside the block that guards the output's creation:
// it still ends the process then, by the signal. Were it to return, the
// signal would wait for the unblocking, after the output was created, and
// end the process with the partial file in place.
TEST(InterruptWhileBlocked, TheCleanUpStillEndsTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX signal masks";
#else
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            install_interrupt_cleanup();
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal_number);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            struct sigaction installed {};
            sigaction(signal_number, nullptr, &installed);
            if (installed.sa_handler == SIG_DFL || installed.sa_handler == SIG_IGN) ::_exit(2);
            installed.sa_handler(signal_number);
            ::_exit(3);  // the handler returned
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << signal_number << ": status " << status;
    }
#endif
}

// Why a conversion failed, with the file it names: the system's reason for
// a read or a creation that failed (read(2): EISDIR, and EBADF for a
// descriptor not open for reading; open(2): ENOENT, EISDIR; a file system's
// EPERM), never the end of the data or a reason of
// the program's own in its place, on one thread and on four.
TEST(Reasons, TheSystemsReasonAndTheFileItNames) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a folder opened as a descriptor, which Windows refuses";
#else
    TempDir dir;
    std::string input = dir.file("in.tga");
    TgaFixture big = rgb_image(2000, 256);
    write_file(input, big.build());
    std::filesystem::create_directories(dir.file("folder.eps"));
    std::filesystem::create_directories(dir.file("folder.tga"));
    enum class Fault { none, reads_fail, creation_refused };
    struct Case {
        const char* what;
        std::string input;
        std::string output;
        Fault fault;
        ConvertStatus status;
        const char* reason;
        bool names_input;
    };
    const Case cases[] = {
        {"an output in a missing folder", input, dir.file("none/out.eps"), Fault::none,
         CONVERT_FAILED, "No such file or directory", false},
        {"an output that is a folder", input, dir.file("folder.eps"), Fault::none, CONVERT_FAILED,
         "Is a directory", false},
        {"a creation refused by the file system", input, dir.file("out.eps"),
         Fault::creation_refused, CONVERT_FAILED, "Operation not permitted", false},
        {"an input that is a folder", dir.file("folder.tga"), dir.file("out.eps"), Fault::none,
         CONVERT_IO_FAILED, "Is a directory", true},
        {"reads that fail among the rows", input, dir.file("out.eps"), Fault::reads_fail,
         CONVERT_FAILED, "Bad file descriptor", true},
        {"the output is the input", input, input, Fault::none, CONVERT_OUTPUT_IS_INPUT,
         "the output is the input file", false},
    };
    // A regular file's descriptor that reads nothing: it still seeks, so the
    // workers read at positions through it too.
    int write_only = ::open(dir.file("write-only").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(write_only, 0);
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            std::string what = std::string(c.what) + ", " + std::to_string(threads);
            Conversion conversion;
            conversion.options.threads = threads;
            ConvertStatus status = convert_open(conversion, c.input.c_str());
            if (status == CONVERT_OK) {
                // Every read of the input fails from now on, once the first
                // buffer's bytes are used up.
                if (c.fault == Fault::reads_fail) {
                    ASSERT_GE(::dup2(write_only, conversion.reader.file.descriptor), 0);
                }
                if (c.fault == Fault::creation_refused) text_refuse_file_creation(EPERM);
                status = convert_to(conversion, c.output.c_str(), nullptr);
                text_refuse_file_creation(0);
            }
            EXPECT_EQ(status, c.status) << what;
            char buffer[256];
            EXPECT_STREQ(convert_failure_text(conversion, buffer, sizeof buffer), c.reason) << what;
            ASSERT_NE(conversion.failure.file, nullptr) << what;
            EXPECT_EQ(std::string(conversion.failure.file), c.names_input ? c.input : c.output)
                << what;
            convert_close(conversion);
            EXPECT_FALSE(file_exists(dir.file("out.eps"))) << what;
        }
    }
    ::close(write_only);
    EXPECT_EQ(read_file(input).size(), big.build().size());
#endif
}
