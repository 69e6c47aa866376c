// The text-output layer: the system's own numeric conversions and the
// text-mode stream (CR LF, counts, positions, failures).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <tavrel/text/number_format.h>
#include <tavrel/text/text_stream.h>

#include "test_support.h"

#ifndef _WIN32  // what Windows lacks: the tests that need it skip there
#include <sys/wait.h>
#endif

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

// Formats the stream does not offer fail the stream instead of writing
// something else.
TEST(TextStream, FormatsNotOfferedAreRefused) {
    for (const char* format : {"%.3f", "%f", "%x", "%.2d", "%"}) {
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
