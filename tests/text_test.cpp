// The text-output layer: the system's own numeric conversions and the
// text-mode stream (CR LF, counts, positions, failures).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "test_support.h"
#include "text/number_format.h"
#include "text/text_stream.h"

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
    StreamFixture() { text_open_sink(stream, memory.sink()); }
    ~StreamFixture() { text_close(stream); }
    std::string bytes() {
        text_flush(stream);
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
    f.stream.fail_at_write = 2;
    EXPECT_EQ(text_printf(f.stream, "first\n"), 6);
    EXPECT_EQ(text_printf(f.stream, "second\n"), -1);
    EXPECT_EQ(text_printf(f.stream, "third\n"), -1);
    EXPECT_EQ(text_write_block(f.stream, "x", 1), STATUS_WRITE_FAILED);
    EXPECT_NE(text_close(f.stream), STATUS_OK);
    EXPECT_EQ(f.memory.bytes, "");  // the buffered first line never reached the sink
}

TEST(TextStream, FlushAndCloseReportSinkFailures) {
    {
        StreamFixture f;
        f.memory.fail_at_sink_write = 1;
        text_printf(f.stream, "buffered");
        EXPECT_EQ(text_close(f.stream), STATUS_WRITE_FAILED);
    }
    {
        StreamFixture f;
        f.memory.fail_close = true;
        text_printf(f.stream, "buffered");
        EXPECT_EQ(text_close(f.stream), STATUS_WRITE_FAILED);
        EXPECT_EQ(f.memory.bytes, "buffered");
    }
}

TEST(TextStream, ExpectedBytesChangeNothingWritten) {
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
    ASSERT_EQ(text_write_block(stream, body.data(), body.size()), STATUS_OK);
    ASSERT_EQ(text_close(stream), STATUS_OK);
    EXPECT_EQ(read_file(name), "head\r\n" + body);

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
}

// A file stream's writer thread and its caller share the caller's processors
// out between them while the file is open; the close gives them all back.
TEST(TextStream, FileStreamsGiveTheCallersProcessorsBack) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    TempDir dir;
    TextStream stream;
    ASSERT_EQ(text_open_file(stream, dir.file("out.txt").c_str()), STATUS_OK);
    cpu_set_t during;
    CPU_ZERO(&during);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof during, &during), 0);
    if (CPU_COUNT(&before) >= 2) {
        int half = CPU_COUNT(&during);
        EXPECT_TRUE(half == CPU_COUNT(&before) / 2 || half == (CPU_COUNT(&before) + 1) / 2) << half;
        cpu_set_t within;
        CPU_AND(&within, &during, &before);
        EXPECT_TRUE(CPU_EQUAL(&within, &during));  // only processors it had
        EXPECT_TRUE(CPU_ISSET(sched_getcpu(), &during));
    } else {
        EXPECT_TRUE(CPU_EQUAL(&during, &before));
    }
    text_printf(stream, "text\n");
    ASSERT_EQ(text_close(stream), STATUS_OK);
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
}
