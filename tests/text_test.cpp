// The text-output layer: the system's own numeric conversions and the
// text-mode stream (CR LF, counts, positions, failures).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/text/number_format.h>
#include <tavrel/text/text_stream.h>

#include "test_seams.h"
#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <sys/wait.h>
#endif

using namespace tavrel;

namespace {

std::string fixed2(double value) {
    char text[NUMBER_TEXT_SIZE];
    std::size_t length = format_fixed2(value, text);
    EXPECT_EQ(length, std::string(text).size());
    return text;
}

std::string general(double value, int precision) {
    char text[NUMBER_TEXT_SIZE];
    std::size_t length = format_general(value, precision, text);
    EXPECT_EQ(length, std::string(text).size());
    return text;
}

}  // namespace

TEST(NumberFormat, Fixed2) {
    EXPECT_EQ(fixed2(437.625), "437.63");  // half away from zero, not to even
    EXPECT_EQ(fixed2(-437.625), "-437.63");
    EXPECT_EQ(fixed2(72.0), "72.00");
    EXPECT_EQ(fixed2(315.75), "315.75");
    EXPECT_EQ(fixed2(357.64453125), "357.64");
    EXPECT_EQ(fixed2(260172.0), "260172.00");
    EXPECT_EQ(fixed2(-171.75), "-171.75");
    EXPECT_EQ(fixed2(0.0), "0.00");
    EXPECT_EQ(fixed2(-0.0), "0.00");
    EXPECT_EQ(fixed2(-0.001), "0.00");  // rounds to zero: no sign
    EXPECT_EQ(fixed2(0.005), "0.01");
    EXPECT_EQ(fixed2(0.004999), "0.00");
    EXPECT_EQ(fixed2(9.995), "9.99");  // 9.994999999999999 in 16 digits
    EXPECT_EQ(fixed2(9.9999), "10.00");
    EXPECT_EQ(fixed2(999.999), "1000.00");
    EXPECT_EQ(fixed2(1.5), "1.50");
    EXPECT_EQ(fixed2(1.005), "1.01");  // 1.005000000000000 in 16 digits
    EXPECT_EQ(fixed2(1e20), "100000000000000000000.00");
    EXPECT_EQ(fixed2(123456789012.345678), "123456789012.35");
    EXPECT_EQ(fixed2(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(fixed2(-std::numeric_limits<double>::max()).size(), 313u);
}

// Carries that run through the leading digit, and tiny negative values.
// Expected texts from an independent model (Python's Decimal: the double's
// first 16 significant digits, then half away from zero), not the code.
TEST(NumberFormat, CarriesThroughTheLeadingDigit) {
    struct Case {
        double value;
        int precision;  // 0: %.2f
        const char* text;
    };
    const Case cases[] = {
        {1.995, 0, "2.00"},      {0.995, 0, "1.00"},
        {19.995, 0, "20.00"},    {99.995, 0, "100.00"},
        {399.995, 0, "400.00"},  {-1.995, 0, "-2.00"},
        {-9.9951, 0, "-10.00"},  {79.998046875, 0, "80.00"},
        {-0.0004, 0, "0.00"},    {-0.004, 0, "0.00"},
        {-0.005, 0, "-0.01"},    {9.9995, 3, "10"},
        {0.0099995, 3, "0.01"},  {99.95, 3, "100"},
        {999.5, 3, "1000"},      {-9.9995, 3, "-10"},
        {9.999995, 6, "10"},     {0.00999999999, 6, "0.01"},
        {99999.95, 6, "100000"}, {9.9999995e-05, 6, "0.0001"},
        {-4e-07, 6, "-4e-007"},
    };
    for (const Case& c : cases) {
        std::string text = c.precision == 0 ? fixed2(c.value) : general(c.value, c.precision);
        EXPECT_EQ(text, c.text) << c.value << " at " << c.precision;
    }
}

// Rounding down where a zero stands before the last kept digit: the zeros
// that are stripped are the kept text's own trailing ones, never a digit
// inside it. Expected texts from Python's Decimal (16 significant digits,
// then half away from zero, trailing zeros dropped).
TEST(NumberFormat, RoundingDownPastAZero) {
    struct Case {
        double value;
        int precision;  // 0: %.2f
        const char* text;
    };
    const Case cases[] = {
        {105.4, 3, "105"},    {1.0512, 3, "1.05"},    {3.9990234375, 6, "3.99902"},
        {1.204, 3, "1.2"},    {20.04, 3, "20"},       {300.4, 3, "300"},
        {0.10049, 3, "0.1"},  {1.00049, 4, "1"},      {100.0512, 0, "100.05"},
        {10.004, 0, "10.00"}, {200.001, 0, "200.00"}, {-105.4, 3, "-105"},
    };
    for (const Case& c : cases) {
        std::string text = c.precision == 0 ? fixed2(c.value) : general(c.value, c.precision);
        EXPECT_EQ(text, c.text) << c.value << " at " << c.precision;
    }
}

TEST(NumberFormat, General) {
    EXPECT_EQ(general(72.0, 6), "72");
    EXPECT_EQ(general(243.75, 6), "243.75");
    EXPECT_EQ(general(285.64453125, 6), "285.645");
    EXPECT_EQ(general(468.0, 6), "468");
    EXPECT_EQ(general(0.00001, 6), "1e-005");
    EXPECT_EQ(general(0.0001, 6), "0.0001");
    EXPECT_EQ(general(0.000123456789, 6), "0.000123457");
    EXPECT_EQ(general(1234567.0, 6), "1234570");  // exponent equal to the precision
    EXPECT_EQ(general(123456.0, 6), "123456");
    EXPECT_EQ(general(12345678.0, 6), "1.23457e+007");
    EXPECT_EQ(general(999999.5, 6), "1000000");  // rounds up to exponent 6: still plain
    EXPECT_EQ(general(9999995.0, 6), "1e+007");
    EXPECT_EQ(general(0.0, 6), "0");
    EXPECT_EQ(general(-0.0, 6), "0");
    EXPECT_EQ(general(-2.5, 6), "-2.5");
    EXPECT_EQ(general(1e300, 6), "1e+300");
    // Every exponent digit: two-digit exponents keep their leading zero.
    EXPECT_EQ(general(1e15, 6), "1e+015");
    EXPECT_EQ(general(1e-12, 6), "1e-012");
    EXPECT_EQ(general(2.5e-10, 6), "2.5e-010");
    EXPECT_EQ(general(9.87654e99, 6), "9.87654e+099");
    EXPECT_EQ(general(1e100, 6), "1e+100");
    EXPECT_EQ(general(3e-307, 6), "3e-307");
    EXPECT_EQ(general(-1.5e-300, 6), "-1.5e-300");
}

TEST(NumberFormat, GeneralThreeDigits) {
    EXPECT_EQ(general(128 / 255.0, 3), "0.502");
    EXPECT_EQ(general(1 / 255.0, 3), "0.00392");
    EXPECT_EQ(general(51 / 255.0, 3), "0.2");
    EXPECT_EQ(general(255 / 255.0, 3), "1");
    EXPECT_EQ(general(0 / 255.0, 3), "0");
    EXPECT_EQ(general(1234.0, 3), "1230");  // exponent 3 == precision
    EXPECT_EQ(general(12345.0, 3), "1.23e+004");
    EXPECT_EQ(general(0.0012345, 3), "0.00123");
    EXPECT_EQ(general(0.99951, 3), "1");
    EXPECT_EQ(general(0.125, 3), "0.125");
    EXPECT_EQ(general(0.0625, 3), "0.0625");
    EXPECT_EQ(general(2.675, 3), "2.68");  // binary 2.67499999... rounds on 16 digits
}

namespace {
struct StreamFixture {
    MemorySink memory;
    TextStream stream;
    StreamFixture() { EXPECT_EQ(text_open_sink(stream, memory.sink()), STATUS_OK); }
    ~StreamFixture() { (void)text_close(stream); }
    std::string bytes() {
        EXPECT_EQ(text_flush(stream), STATUS_OK);
        return memory.bytes;
    }
};
}  // namespace

TEST(TextStream, LineFeedsBecomeCrLfAndCountOnce) {
    StreamFixture f;
    EXPECT_EQ(
        text_printf(f.stream, "a\nb %d %s %g %.2f %.3g %%\n", -12, "xy", 72.0, 437.625, 0.5019),
        29);
    EXPECT_EQ(f.bytes(), "a\r\nb -12 xy 72 437.63 0.502 %\r\n");
    EXPECT_EQ(text_write_block(f.stream, "0A\nFF", 5), STATUS_OK);
    char* room = text_reserve(f.stream, 4);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "12\r\n", 4);  // reserved room takes the bytes as they stand
    EXPECT_EQ(text_commit(f.stream, 4), STATUS_OK);
    EXPECT_EQ(f.bytes(), "a\r\nb -12 xy 72 437.63 0.502 %\r\n0A\r\nFF12\r\n");
}

TEST(TextStream, PositionsCountBothBytesAndSeekOverwrites) {
    StreamFixture f;
    text_printf(f.stream, "one\n");
    std::int64_t position = -1;
    ASSERT_EQ(text_tell(f.stream, &position), STATUS_OK);
    EXPECT_EQ(position, 5);
    text_printf(f.stream, "....\nend\n");
    ASSERT_EQ(text_seek(f.stream, position), STATUS_OK);
    text_printf(f.stream, "two");
    EXPECT_EQ(f.bytes(), "one\r\ntwo.\r\nend\r\n");
}

TEST(TextStream, LargeWritesCrossTheBuffer) {
    StreamFixture f;
    std::string big(TEXT_BUFFER_SIZE * 2 + 7, 'x');
    big[TEXT_BUFFER_SIZE - 1] = '\n';  // the CR LF straddles the buffer's end
    EXPECT_EQ(text_write_block(f.stream, big.data(), big.size()), STATUS_OK);
    std::string expected = big;
    expected.replace(TEXT_BUFFER_SIZE - 1, 1, "\r\n");
    EXPECT_EQ(f.bytes(), expected);
}

TEST(TextStream, AFailedWriteFailsEveryLaterOne) {
    StreamFixture f;
    f.stream.flush_each_write = true;
    f.memory.fail_at_sink_write = 2;
    EXPECT_EQ(text_printf(f.stream, "first\n"), 6);
    EXPECT_EQ(text_printf(f.stream, "second\n"), -1);
    EXPECT_EQ(text_printf(f.stream, "third\n"), -1);
    EXPECT_EQ(text_write_block(f.stream, "x", 1), STATUS_IO_FAILED);
    EXPECT_EQ(text_reserve(f.stream, 1), nullptr);
    std::int64_t position = 0;
    EXPECT_EQ(text_tell(f.stream, &position), STATUS_IO_FAILED);
    EXPECT_EQ(text_seek(f.stream, 0), STATUS_IO_FAILED);
    EXPECT_NE(text_close(f.stream), STATUS_OK);
    EXPECT_EQ(f.memory.bytes, "first\r\n");
    EXPECT_EQ(f.memory.sink_writes, 2);  // nothing was tried after the failure
}

// A stream that could not be opened is not open: it writes nothing, and
// closing it, or closing a closed stream again, is 0.
TEST(TextStream, FailedOpensAndSecondClosesLeaveAClosedStream) {
    TempDir dir;
    TextStream stream;
    EXPECT_EQ(text_open_file(stream, dir.file("no/such/dir/out.txt").c_str()), STATUS_OPEN_FAILED);
    EXPECT_FALSE(stream.open);
    EXPECT_EQ(text_printf(stream, "x"), -1);
    EXPECT_EQ(text_write_block(stream, "x", 1), STATUS_IO_FAILED);
    EXPECT_EQ(text_flush(stream), STATUS_IO_FAILED);
    EXPECT_EQ(text_close(stream), STATUS_OK);
    ASSERT_EQ(text_open_file(stream, dir.file("out.txt").c_str()), STATUS_OK);
    EXPECT_EQ(text_printf(stream, "kept\n"), 5);
    EXPECT_EQ(text_close(stream), STATUS_OK);
    EXPECT_EQ(text_close(stream), STATUS_OK);
    EXPECT_EQ(text_printf(stream, "late"), -1);
    EXPECT_EQ(read_file(dir.file("out.txt")), "kept\r\n");
}

// The console is shown at once on a terminal and buffered when redirected:
// each case in a fresh process, whose standard output is a terminal or a pipe.
TEST(TextConsoleDeathTest, FlushedOnATerminalBufferedOtherwise) {
#ifdef _WIN32
    GTEST_SKIP() << "needs pseudo-terminals, POSIX pipes, which Windows lacks";
#else
    GTEST_FLAG_SET(death_test_style, DEATH_TEST_STYLE);
    for (bool terminal : {true, false}) {
        EXPECT_EXIT(
            {
                int fd = -1;
                if (terminal) {
                    int master = posix_openpt(O_RDWR | O_NOCTTY);
                    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                        std::exit(3);  // no terminals here: nothing to tell
                    }
                    fd = open(ptsname(master), O_RDWR | O_NOCTTY);
                } else {
                    int ends[2];
                    if (pipe(ends) == 0) fd = ends[1];
                }
                if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) std::exit(4);
                std::exit(console().flush_each_write == terminal ? 0 : 1);
            },
            [](int status) {  // 3: no terminal can be had here, nothing to tell
                return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
            },
            "")
            << (terminal ? "terminal" : "pipe");
    }
#endif
}

TEST(TextStream, FlushAndCloseReportSinkFailures) {
    {
        StreamFixture f;
        f.memory.fail_at_sink_write = 1;
        text_printf(f.stream, "buffered");
        EXPECT_EQ(text_close(f.stream), STATUS_IO_FAILED);
    }
    {
        StreamFixture f;
        f.memory.fail_close = true;
        text_printf(f.stream, "buffered");
        EXPECT_EQ(text_close(f.stream), STATUS_IO_FAILED);
        EXPECT_EQ(f.memory.bytes, "buffered");
    }
}

namespace {

// Whether the file system of dir reserves space at all.
#ifndef _WIN32
bool reservations_work(const TempDir& dir) {
    std::string probe = dir.file("probe");
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    bool works = fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    return works;
}
#endif  // _WIN32

}  // namespace

TEST(TextStream, ExpectedBytesChangeNothingWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "needs sparse files and block counts, which Windows lacks";
#else
    TempDir dir;
    std::string name = dir.file("out.txt");
    TextStream stream;
    ASSERT_EQ(text_open_file(stream, name.c_str()), STATUS_OK);
    text_printf(stream, "head\n");
    std::string body(3 * TEXT_BUFFER_SIZE + 5, 'x');
    text_expect(stream, static_cast<std::int64_t>(body.size()));
    ASSERT_EQ(text_flush(stream), STATUS_OK);
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 6);  // the reservation lies past the end
    if (reservations_work(dir)) {
        // ... and holds the announced body's blocks before it is written.
        EXPECT_GE(static_cast<std::int64_t>(info.st_blocks) * 512,
                  static_cast<std::int64_t>(body.size()));
    }
    ASSERT_EQ(text_write_block(stream, body.data(), body.size()), STATUS_OK);
    ASSERT_EQ(text_close(stream), STATUS_OK);
    EXPECT_EQ(read_file(name), "head\r\n" + body);
    // Nothing stays reserved past the end the body reached.
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_LE(static_cast<std::int64_t>(info.st_blocks) * 512, info.st_size + 65536);

    // A size nothing will fill (a hostile image's header may declare one)
    // holds no more than a step of disk space ahead of what was written.
    std::string big_name = dir.file("big.txt");
    ASSERT_EQ(text_open_file(stream, big_name.c_str()), STATUS_OK);
    text_expect(stream, std::int64_t{1} << 30);
    ASSERT_EQ(text_write_block(stream, body.data(), body.size()), STATUS_OK);
    ASSERT_EQ(text_flush(stream), STATUS_OK);
    ASSERT_EQ(stat(big_name.c_str(), &info), 0);
    EXPECT_LE(static_cast<std::int64_t>(info.st_blocks) * 512,
              static_cast<std::int64_t>(body.size()) + TEXT_RESERVE_STEP + 65536);
    ASSERT_EQ(text_close(stream), STATUS_OK);

    StreamFixture memory;  // a sink of the caller's: nothing to reserve, nothing fails
    text_printf(memory.stream, "a");
    text_expect(memory.stream, 100);
    EXPECT_EQ(memory.bytes(), "a");
#endif
}

namespace {

// A file stream told of a body large enough for the wide buffer.
void open_with_large_body(TextStream& stream, const std::string& name) {
    ASSERT_EQ(text_open_file(stream, name.c_str()), STATUS_OK);
    text_expect(stream, 64 * static_cast<std::int64_t>(TEXT_BUFFER_SIZE));
}

}  // namespace

// Announcing bodies again and again, before and after bytes are buffered,
// never lets a write run past the buffer being filled: the reserved room is
// always that buffer's (AddressSanitizer watches the copies).
TEST(TextStream, BodiesAnnouncedTwiceKeepEveryWriteInsideTheBuffer) {
    TempDir dir;
    std::string name = dir.file("out.txt");
    TextStream stream;
    ASSERT_EQ(text_open_file(stream, name.c_str()), STATUS_OK);
    std::string expected;
    for (int round = 0; round < 4; ++round) {
        text_expect(stream, round % 2 == 0 ? 200 : 8 * static_cast<std::int64_t>(TEXT_BUFFER_SIZE));
        for (int piece = 0; piece < 20; ++piece) {
            char* room = text_reserve(stream, TEXT_BUFFER_SIZE);
            ASSERT_NE(room, nullptr);
            std::memset(room, 'a' + round, TEXT_BUFFER_SIZE);
            ASSERT_EQ(text_commit(stream, TEXT_BUFFER_SIZE), STATUS_OK);
            expected.append(TEXT_BUFFER_SIZE, static_cast<char>('a' + round));
            ASSERT_EQ(text_printf(stream, "%d\n", piece), piece < 10 ? 2 : 3);
            expected += std::to_string(piece) + "\r\n";
        }
    }
    EXPECT_EQ(text_reserve(stream, TEXT_BUFFER_SIZE + 1), nullptr);
    ASSERT_EQ(text_close(stream), STATUS_OK);
    EXPECT_TRUE(read_file(name) == expected);
}

// The k-th write of a large body fails, for each k: the stream reports it,
// the file holds exactly what was written before it, and nothing written
// afterwards reached the disk.
TEST(TextStream, AFailureInALargeBodyStopsEveryLaterWrite) {
    TempDir dir;
    std::string name = dir.file("out.txt");
    std::string body;
    for (int i = 0; body.size() < 7 * TEXT_WIDE_BUFFER_SIZE; ++i) body += std::to_string(i) + ",";
    for (long k = 1; k <= 6; ++k) {
        SinkFaults faults;
        faults.fail_at_write = k;
        FileFaults installed(faults);
        TextStream stream;
        open_with_large_body(stream, name);
        // Written in pieces, so that later writes follow the failure.
        for (std::size_t at = 0; at < body.size(); at += 5000) {
            std::size_t size = std::min<std::size_t>(5000, body.size() - at);
            if (text_write_block(stream, body.data() + at, size) != STATUS_OK) break;
        }
        ASSERT_NE(text_close(stream), STATUS_OK) << k;
        EXPECT_EQ(installed.record.writes_after_failure, 0) << k;
        std::string file = read_file(name);
        EXPECT_EQ(static_cast<std::int64_t>(file.size()), installed.record.bytes) << k;
        EXPECT_EQ(body.compare(0, file.size(), file), 0) << k;
    }
}

// Short writes continue where they stopped, in one part or across several.
TEST(TextStream, ShortWritesAreContinued) {
    TempDir dir;
    std::string name = dir.file("out.txt");
    std::string body;
    for (int i = 0; body.size() < 6 * TEXT_BUFFER_SIZE; ++i) body += std::to_string(i * 7) + ";";
    for (std::size_t limit : {std::size_t{1}, std::size_t{1000}, TEXT_BUFFER_SIZE + 3}) {
        SinkFaults faults;
        faults.short_writes = limit;
        FileFaults installed(faults);
        TextStream stream;
        open_with_large_body(stream, name);
        if (limit == 1) body.resize(20000);  // a byte a call: keep it short
        ASSERT_EQ(text_write_block(stream, body.data(), body.size()), STATUS_OK);
        ASSERT_EQ(text_close(stream), STATUS_OK);
        EXPECT_TRUE(read_file(name) == body) << limit;
    }
}

// Every precision of %g is offered, 0 counting as 1 (as in C); the numbers
// follow the system's rules above.
TEST(TextStream, FormatsOffered) {
    struct Case {
        const char* format;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {"%g", 285.64453125, "285.645"},
        {"%.3g", 0.50196, "0.502"},
        {"%.2f", 437.625, "437.63"},
        {"%.9g", 1.0 / 3, "0.333333333"},
        {"%.9g", 123456789.0, "123456789"},
        {"%.0g", 123.0, "1e+002"},
        {"%.0g", 0.25, "0.3"},
        {"%.1g", 123.0, "1e+002"},
        {"%.2g", 1.25, "1.3"},
        {"a%%b", 0.0, "a%b"},
    };
    for (const Case& c : cases) {
        StreamFixture f;
        EXPECT_EQ(text_printf(f.stream, c.format, c.value), static_cast<int>(std::strlen(c.text)))
            << c.format;
        EXPECT_EQ(f.bytes(), c.text) << c.format;
    }
}

// Formats the stream does not offer fail the stream instead of writing
// something else.
TEST(TextStream, FormatsNotOfferedAreRefused) {
    for (const char* format : {"%.3f", "%f", "%x", "%.2d", "%", "%.0%", "%.gg"}) {
        StreamFixture f;
        EXPECT_EQ(text_printf(f.stream, format, 1.5), -1) << format;
        EXPECT_TRUE(f.stream.failed) << format;
    }
    for (const char* format : {"%.0s", "%.5s"}) {  // a precision on a text
        StreamFixture f;
        EXPECT_EQ(text_printf(f.stream, format, "text"), -1) << format;
        EXPECT_TRUE(f.stream.failed) << format;
    }
}

// Calls the stream cannot serve: each fails, and leaves the stream either
// usable (the next write goes out) or cleanly failed (nothing more reaches
// the sink, the close reports it).
TEST(TextStream, RefusedCallsLeaveTheStreamUsableOrFailed) {
    struct Case {
        const char* what;
        std::function<bool(TextStream&)> refused;  // true when the call failed
        bool usable;                               // afterwards
    };
    const Case cases[] = {
        {"room beyond a buffer",
         [](TextStream& s) { return text_reserve(s, TEXT_BUFFER_SIZE + 1) == nullptr; }, true},
        {"more committed than reserved",
         [](TextStream& s) {
             char* room = text_reserve(s, 4);
             if (room != nullptr) std::memcpy(room, "wxyz", 4);
             return room != nullptr && text_commit(s, 5) == STATUS_IO_FAILED;
         },
         false},
        {"a commit without a reservation",
         [](TextStream& s) { return text_commit(s, 3) == STATUS_IO_FAILED; }, false},
        {"a reservation spent by a write",
         [](TextStream& s) {
             char* room = text_reserve(s, 8);
             return room != nullptr && text_write_block(s, "-", 1) == STATUS_OK &&
                    text_commit(s, 8) == STATUS_IO_FAILED;
         },
         false},
        {"a second open", [](TextStream& s) { return text_open_fd(s, 1, false) != STATUS_OK; },
         true},
        {"a seek on a sink that cannot",
         [](TextStream& s) {
             s.sink.seek = nullptr;
             return text_seek(s, 0) == STATUS_IO_FAILED && s.error == ESPIPE;
         },
         false},
    };
    for (const Case& c : cases) {
        StreamFixture f;
        ASSERT_EQ(text_write_block(f.stream, "head ", 5), STATUS_OK);
        EXPECT_TRUE(c.refused(f.stream)) << c.what;
        std::string before = f.memory.bytes;
        if (c.usable) {
            EXPECT_EQ(text_printf(f.stream, "next"), 4) << c.what;
            EXPECT_EQ(f.bytes().substr(f.bytes().size() - 4), "next") << c.what;
        } else {
            EXPECT_EQ(text_status(f.stream), STATUS_IO_FAILED) << c.what;
            EXPECT_EQ(text_printf(f.stream, "next"), -1) << c.what;
            EXPECT_EQ(text_close(f.stream), STATUS_IO_FAILED) << c.what;
            EXPECT_EQ(f.memory.bytes.find("wxyz"), std::string::npos) << c.what;
            EXPECT_EQ(f.memory.bytes.find("next"), std::string::npos) << c.what;
        }
    }
}

// The system error a failure keeps: the first one, the close's own when
// only the close failed, and none (0) when the failure was not the system's.
TEST(TextStream, FailuresKeepTheirSystemError) {
    struct Case {
        const char* what;
        std::function<void(StreamFixture&)> fail;
        int error;
    };
    const Case cases[] = {
        {"a caller's sink fails a write without errno",
         [](StreamFixture& f) {
             f.memory.fail_at_sink_write = 1;
             errno = EPERM;  // left over from elsewhere: not this failure's
             (void)text_printf(f.stream, "x");
             (void)text_flush(f.stream);
         },
         0},
        {"a caller's sink fails its close without errno",
         [](StreamFixture& f) {
             f.memory.fail_close = true;
             errno = EPERM;
             (void)text_close(f.stream);
         },
         0},
        {"a format not offered",
         [](StreamFixture& f) {
             errno = EPERM;
             (void)text_printf(f.stream, "%x", 1);
         },
         0},
        {"a seek where there is none",
         [](StreamFixture& f) {
             f.stream.sink.seek = nullptr;
             (void)text_seek(f.stream, 0);
         },
         ESPIPE},
    };
    for (const Case& c : cases) {
        StreamFixture f;
        c.fail(f);
        EXPECT_EQ(f.stream.error, c.error) << c.what;
    }
#ifdef EDQUOT
    // A file whose close fails (a quota met at the last write-back).
    TempDir dir;
    SinkFaults faults;
    faults.fail_close = true;
    faults.close_error = EDQUOT;
    FileFaults installed(faults);
    TextStream stream;
    ASSERT_EQ(text_open_file(stream, dir.file("out.txt").c_str()), STATUS_OK);
    EXPECT_EQ(text_printf(stream, "x"), 1);
    EXPECT_EQ(text_close(stream), STATUS_IO_FAILED);
    EXPECT_EQ(stream.error, EDQUOT);
#endif
}

namespace {

// A sink into a string that takes at most `limit` bytes a call.
struct ShortSink {
    std::string bytes;
    std::size_t limit = 3;
    TextSink sink() {
        TextSink sink;
        sink.context = this;
        sink.write = [](void* context, const TextPart* parts, int count) -> std::int64_t {
            ShortSink& self = *static_cast<ShortSink*>(context);
            std::size_t left = self.limit;
            std::int64_t taken = 0;
            for (int i = 0; i < count && left > 0; ++i) {
                std::size_t size = std::min(parts[i].size, left);
                self.bytes.append(parts[i].data, size);
                left -= size;
                taken += static_cast<std::int64_t>(size);
            }
            return taken;
        };
        return sink;
    }
};

}  // namespace

// Writes of several parts, empty ones among them, under short writes: every
// byte of every part, in order, through a caller's sink, a file's sink, and a
// stage over a file's sink.
TEST(TextSink, EveryPartIsWrittenOnceInOrder) {
    std::vector<std::string> texts = {"ab", "", "cd"};
    std::vector<std::string> many = {""};
    for (std::size_t i = 0; i < 18; ++i) {
        many.push_back(i % 4 == 1 ? "" : std::string(1 + i % 3, static_cast<char>('a' + i)));
    }
    many.push_back("");
    TempDir dir;
    for (const std::vector<std::string>* set : {&texts, &many}) {
        std::string expected;
        for (const std::string& text : *set) expected += text;
        auto parts_of = [set] {
            std::vector<TextPart> parts;
            for (const std::string& text : *set)
                parts.push_back(TextPart{text.data(), text.size()});
            return parts;
        };
        ShortSink memory;
        std::vector<TextPart> parts = parts_of();
        EXPECT_EQ(text_sink_write_all(memory.sink(), parts.data(), static_cast<int>(parts.size())),
                  0);
        EXPECT_EQ(memory.bytes, expected);
        for (bool staged : {false, true}) {
            std::string name = dir.file(staged ? "staged.txt" : "file.txt");
            TextSink file;
            FileIdentity identity;
            ASSERT_EQ(fd_sink_create(name.c_str(), &file, &identity), STATUS_OK);
            SinkFaults faults;
            faults.short_writes = 3;
            SinkRecord record;
            TextSink sink = staged ? faulty_sink(file, faults, &record) : file;
            parts = parts_of();
            EXPECT_EQ(text_sink_write_all(sink, parts.data(), static_cast<int>(parts.size())), 0);
            EXPECT_EQ(sink.close(sink.context), 0);
            EXPECT_EQ(read_file(name), expected) << (staged ? "staged" : "file");
        }
    }
}

// A descriptor of the caller's stays the caller's: closing the stream leaves
// it open. And a file created while descriptor 0 is free (standard input
// closed) is a file like any other.
TEST(TextStream, DescriptorsTheStreamDoesNotOwn) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and POSIX descriptors, which Windows lacks";
#else
    TempDir dir;
    std::string name = dir.file("caller.txt");
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        TextStream stream;
        ASSERT_EQ(text_open_fd(stream, fd, false), STATUS_OK);
        EXPECT_EQ(text_printf(stream, "stream\n"), 7);
        EXPECT_EQ(text_close(stream), STATUS_OK);
    }
    EXPECT_EQ(write(fd, "caller", 6), 6);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(name), "stream\r\ncaller");

    // The child checks the file itself: it may be a fresh run of this test.
    GTEST_FLAG_SET(death_test_style, DEATH_TEST_STYLE);
    EXPECT_EXIT(
        {
            close(0);
            int code = 0;
            {
                TempDir child;
                std::string output = child.file("out.txt");
                TextStream stream;
                if (text_open_file(stream, output.c_str()) != STATUS_OK) {
                    code = 1;
                } else if (text_printf(stream, "zero\n") != 5 || text_close(stream) != STATUS_OK) {
                    code = 2;
                } else if (read_file(output) != "zero\r\n") {
                    code = 3;
                }
            }
            std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
#endif
}

// Opens that cannot have their buffer or their sink's record fail, create
// nothing, and keep nothing (the leak check watches); the next open works.
TEST(TextStream, OpensWithoutMemoryLeaveNothing) {
    TempDir dir;
    std::string name = dir.file("out.txt");
    for (long n : {1L, 2L}) {
        for (bool file : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (file ? "file" : "descriptor") << ", allocation " << n);
            TextStream stream;
            (void)memory_fail_allocation(n);
            Status status =
                file ? text_open_file(stream, name.c_str()) : text_open_fd(stream, 1, false);
            (void)memory_fail_allocation(0);
            EXPECT_EQ(status, STATUS_OPEN_FAILED);
            EXPECT_FALSE(stream.open);
            EXPECT_EQ(stream.buffer, nullptr);
            EXPECT_FALSE(file_exists(name));
            if (file) {
                EXPECT_EQ(stream.error, ENOMEM);
            }
            ASSERT_EQ(file ? text_open_file(stream, name.c_str()) : text_open_fd(stream, 1, false),
                      STATUS_OK);
            EXPECT_EQ(text_close(stream), STATUS_OK);
            std::remove(name.c_str());
        }
    }
}
