// Helpers shared by the test suites: temporary directories, files, TGA
// fixtures built in the test, running programs, capturing the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/convert/convert.h>
#include <tavrel/frontend/console.h>
#include <tavrel/text/text_stream.h>

#include "test_seams.h"

// The tests call the library by its names alone.
using namespace tavrel;

using Bytes = std::vector<std::uint8_t>;

// A sanitizer's runtime (its shadow memory, a history per thread, system
// calls of its own) is in a sanitized build's figures, and an emulator's in
// those of a run under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif
#ifdef TAVREL_EMULATOR
constexpr bool EMULATED = true;
#else
constexpr bool EMULATED = false;
#endif

// The console's first two lines, as every run of tavrel writes them.
inline const std::string BANNER =
    "\r\nVeltra/16/32 PIX to Color EPSF conversion utility"
    "\r\ntavrel by Morvane Inc., free software under the MIT licence\r\n";

namespace tavrel {
// Test messages show a status by its name (found beside Status).
void PrintTo(Status status, std::ostream* out);
void PrintTo(ImageStatus status, std::ostream* out);
void PrintTo(ConvertStatus status, std::ostream* out);
}  // namespace tavrel

// A fresh directory, removed with its contents when the object goes. Its
// path holds no '.', so that names in it keep their own extension.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const Bytes& bytes);

// A TGA image as the tests need it: header fields, ID field, colour map
// bytes and pixel bytes (stored as given, run-length packets included).
struct TgaFixture {
    std::uint8_t image_type = 2;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t pixel_depth = 24;
    std::uint8_t descriptor = 0;
    std::uint8_t colour_map_type = 0;
    std::uint16_t colour_map_first = 0;
    std::uint16_t colour_map_length = 0;
    std::uint8_t colour_map_entry_bits = 0;
    Bytes id_field;
    Bytes colour_map;  // empty: colour_map_length entries of 0xEE bytes
    Bytes pixels;
    Bytes build() const;  // the whole file
};

// A width x height 24-bit image without ID field or colour map, its bytes a
// simple running pattern.
TgaFixture rgb_image(std::uint16_t width, std::uint16_t height);

// A channel-layout block: marker, masks of bytes_per_pixel bytes, aspect.
Bytes layout_block(int bytes_per_pixel, std::uint32_t red, std::uint32_t green, std::uint32_t blue,
                   std::int16_t numerator, std::int16_t denominator);

// Bytes as plain hex text, as the EPS raster holds them: two uppercase
// digits a byte, CR LF after every 48 bytes and after the last.
std::string plain_hex(const std::vector<std::uint8_t>& bytes);

#ifndef _WIN32
// Opens the FIFO at path for writing once a reader has it open, without
// blocking: tried every millisecond until it opens or `stop` turns true, so
// that a test whose program never opens it (or an interrupted try) still
// ends. Returns the descriptor in blocking mode, or -1. Blocks SIGPIPE in
// the calling thread first: a reader that goes makes the writes fail rather
// than end the tests.
int open_fifo_writer(const std::string& path, const std::atomic<bool>& stop);

// Makes a FIFO at path and writes bytes into it from a thread of its own once
// a reader opens it: `pieces` say how (a size, and whether each of its bytes
// goes in a write of its own after a pause), the rest in one go. The FIFO is
// removed when the feeder goes, which must be after the reader closed it (a
// reader that stops early ends the writes with an error, not a signal).
class FifoFeeder {
  public:
    struct Piece {
        std::size_t size;
        bool slow;
    };
    FifoFeeder(std::string path, Bytes bytes, std::vector<Piece> pieces);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

  private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
#endif

struct RunResult {
    int exit_status = -1;  // the exit code, or 128 + signal
    std::string output;    // standard output, byte for byte
    std::string errors;    // standard error
    long max_rss_kib = 0;  // the child's peak resident memory
};
#ifndef _WIN32
// Replaces the process with arguments[0] (a path, or a name on PATH) and
// its arguments; the build's own programs go through its emulator where the
// tests run under one. Ends the process with 127 when it cannot. (POSIX: for
// a child after fork.)
[[noreturn]] void exec_program(std::vector<std::string> arguments);
// Starts arguments in directory cwd with standard output a pipe whose read
// end goes to *console (a console nobody reads blocks the program once the
// pipe is full); returns the child's process id, or -1.
int start_with_piped_console(const std::string& cwd, const std::vector<std::string>& arguments,
                             int* console);
// Everything read from descriptor until its end (or a failed read), then
// the descriptor closed: a child's pipe or pseudo-terminal.
std::string read_to_end_and_close(int descriptor);
#endif
// "threadsafe" (a fresh process) where the tests can re-execute themselves;
// under an emulator, "fast" (a fork: ctest runs each test in a process of
// its own, so the state is still fresh).
#if defined(TAVREL_EMULATOR) && !defined(_WIN32)
constexpr const char* DEATH_TEST_STYLE = "fast";
#else
constexpr const char* DEATH_TEST_STYLE = "threadsafe";
#endif
// Runs program with arguments in directory cwd, standard output and
// standard error captured. On Windows the program runs as a Windows process
// (the test itself runs under wine there).
RunResult run_program(const std::vector<std::string>& arguments, const std::string& cwd);

#ifdef _WIN32
// UTF-8 text as Windows' wide text.
std::wstring wide_text(const std::string& text);
// The arguments as one Windows command line, each read back as it was.
std::wstring command_line(const std::vector<std::string>& arguments);
#endif

// Routes the program's console() into a string while alive.
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text();  // what was written so far

  private:
    std::string captured_;
};

// The bytes of the parts.
std::int64_t parts_size(const TextPart* parts, int count);

// A sink into a string that supports seeking (for in-memory documents) and
// can fail its k-th write or its close. It outlives the stream it serves.
struct MemorySink {
    std::string bytes;
    std::size_t position = 0;
    long fail_at_sink_write = 0;  // when positive, that sink write fails
    long sink_writes = 0;         // write calls seen, the failed one included
    bool fail_close = false;
    TextSink sink();
};

// How a test stage under a stream misbehaves, the way a disk or a slow
// reader would.
struct SinkFaults {
    long fail_at_write = 0;        // when positive, that write call fails (1: the first)
    std::size_t short_writes = 0;  // when positive, a write takes at most this many bytes
    bool fail_close = false;
    int close_error = 0;               // the failed close's errno, when positive
    int delay_microseconds = 0;        // each write waits first, and checks its bytes stayed put
    std::function<void()> at_failure;  // run when the failing write comes, before it fails
    // Bytes in [hole_from, hole_to) are skipped by seeking past them, and
    // not reserved: a file larger than the disk needs, sparse in the middle.
    std::int64_t hole_from = -1;
    std::int64_t hole_to = -1;
};
// What the stage saw; it belongs to the test and outlives the stage.
struct SinkRecord {
    long writes = 0;                // write calls, the failed one included
    long writes_after_failure = 0;  // write calls after the failed one
    std::int64_t bytes = 0;         // bytes passed on to the inner sink
    bool buffer_changed = false;    // a write's bytes changed while it was written
    bool closed = false;
    std::int64_t reserved_before_writes = 0;  // disk space the file granted before the first write
};
// A stage over inner: closes inner when it closes.
TextSink faulty_sink(const TextSink& inner, const SinkFaults& faults, SinkRecord* record);

// Puts a faulty stage under every file stream opened while alive; with each_write, every write call
// of those streams is handed over at once, so that the k-th call is the k-th sink write.
class FileFaults {
  public:
    explicit FileFaults(const SinkFaults& faults, bool each_write = false);
    ~FileFaults();
    FileFaults(const FileFaults&) = delete;
    FileFaults& operator=(const FileFaults&) = delete;
    SinkRecord record;

  private:
    static TextSink stage(const TextSink& file, bool* flush_each_write);
    static FileFaults* current_;
    SinkFaults faults_;
    bool each_write_;
};
