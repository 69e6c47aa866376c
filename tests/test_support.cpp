/*
 * Gives the test suites their scaffolding: scratch folders, files and TGA images built byte by
 * byte, child programs run with their output captured, and sinks that stand in for the console or
 * a misbehaving disk. A sink is a context pointer with callbacks, and the callbacks here cast that
 * pointer back to the object behind it. A fault stage wraps an inner sink, applies the faults
 * asked for, and logs what it saw in a record the test owns. FileFaults puts such stages under
 * files through the seam in test_seams, so it has to exist before the file is opened. Program runs
 * capture into files in the run's directory and yield the same RunResult on POSIX and Windows.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Status.
void tavrel::PrintTo(Status status, std::ostream* out) {
    *out << status_name(status) << " (" << static_cast<int>(status) << ")";
}

void tavrel::PrintTo(ImageStatus status, std::ostream* out) {
    *out << image_status_name(status) << " (" << static_cast<int>(status) << ")";
}

void tavrel::PrintTo(ConvertStatus status, std::ostream* out) {
    *out << convert_status_name(status) << " (" << static_cast<int>(status) << ")";
}

// A scratch folder whose path holds no '.': tavrel takes an input name's
// extension from its first '.', so a dot in the folder would change it.
TempDir::TempDir() {
    // Trailing separators are dropped so that the join below adds just one: "/tmp/" becomes
    // "/tmp". A root of one character, such as "/", is kept.
    std::string root = std::filesystem::temp_directory_path().string();
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (root.find('.') != std::string::npos) {
        std::fprintf(stderr, "the temporary folder %s holds a '.': set TMPDIR to one without\n",
                     root.c_str());
        std::abort();
    }
    // Seeded once per process and shared, so that successive folders draw different names. Drawing
    // takes no lock: folders must not be constructed on two threads at once.
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // The mask keeps 32 bits, at most eight hex digits: 12 characters of prefix, 8 digits and
        // the terminator make 21 of the 32 bytes.
        std::snprintf(name, sizeof name, "tavrel-test-%08llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFF));
        std::string path = root + "/" + name;
        std::error_code error;
        // Returns false without an error when the folder already exists, so a name held by another
        // process is passed over and a new one drawn. The folder taken is therefore one this
        // object made and may delete.
        if (std::filesystem::create_directory(path, error)) {
            path_ = path;
            return;
        }
    }
    std::abort();
}

TempDir::~TempDir() {
    // The overload with an error code does not throw for a file that cannot be removed; an
    // exception leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string; file_exists tells the two apart.
std::string read_file(const std::string& path) {
    // In blocks: a character at a time takes seconds for tens of megabytes
    // in an unoptimised sanitizer build.
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char block[1 << 16];
    // The last block is usually short, which makes read fail although bytes arrived; gcount picks
    // them up. For 70000 bytes the reads give 65536, then 4464 with a failure, then 0, which ends
    // the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        bytes.append(block, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

bool file_exists(const std::string& path) {
    // A failed lookup counts as absent instead of throwing.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

namespace {
// Low byte first, as TGA stores its numbers: 0x1234 goes out as 34 12. Bits above the sixteenth
// are dropped.
void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}
}  // namespace

// Writes the 18-byte header, then the ID field, colour map and pixels. Nothing is checked for
// consistency, so a test can build a file whose header contradicts its contents.
Bytes TgaFixture::build() const {
    Bytes out;
    // The length has one byte, so an ID field must stay within 255 bytes for the header to match
    // it: 256 would be written as 0.
    out.push_back(static_cast<std::uint8_t>(id_field.size()));
    out.push_back(colour_map_type);
    out.push_back(image_type);
    put16(out, colour_map_first);
    put16(out, colour_map_length);
    out.push_back(colour_map_entry_bits);
    // The image's x and y origin, zero in every fixture.
    put16(out, 0);
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    out.push_back(pixel_depth);
    out.push_back(descriptor);
    out.insert(out.end(), id_field.begin(), id_field.end());
    // The filler's entry size is rounded up to whole bytes: 15 bits take (15 + 7) / 8 = 2 bytes,
    // so 256 such entries take 512. A length of 0 adds nothing.
    if (colour_map.empty()) {
        out.insert(
            out.end(),
            static_cast<std::size_t>(colour_map_length) * ((colour_map_entry_bits + 7u) / 8u),
            0xEE);
    } else {
        out.insert(out.end(), colour_map.begin(), colour_map.end());
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

TgaFixture rgb_image(std::uint16_t width, std::uint16_t height) {
    TgaFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixel_depth = 24;
    // The pattern steps by 13 modulo 256: 0, 13, 26 and so on, with byte 20 wrapping from 260 to
    // 4. As 13 is odd, it repeats after 256 bytes and not sooner, so shifted or swapped bytes
    // show. The count is an int, so the image must stay below 2 GiB.
    for (int i = 0; i < width * height * 3; ++i) {
        fixture.pixels.push_back(static_cast<std::uint8_t>(i * 13));
    }
    return fixture;
}

// The masks go out low byte first, cut to bytes_per_pixel, which may be at most 4 as the masks
// have 32 bits. With 2 bytes, a mask of 0x7C00 becomes 00 7C and the block is 2 + 3 * 2 + 4 = 12
// bytes long.
Bytes layout_block(int bytes_per_pixel, std::uint32_t red, std::uint32_t green, std::uint32_t blue,
                   std::int16_t numerator, std::int16_t denominator) {
    Bytes out = {0x8E, 0x00};
    for (std::uint32_t mask : {red, green, blue}) {
        for (int b = 0; b < bytes_per_pixel; ++b) {
            out.push_back(static_cast<std::uint8_t>(mask >> (8 * b)));
        }
    }
    // The cast keeps the two's complement bits, so a test can store a negative aspect: -1 becomes
    // FF FF.
    put16(out, static_cast<std::uint16_t>(numerator));
    put16(out, static_cast<std::uint16_t>(denominator));
    return out;
}

#ifndef _WIN32
std::string read_to_end_and_close(int descriptor) {
    std::string text;
    char buffer[4096];
    // Both 0 and -1 end the loop: on Linux a pseudo-terminal whose other side has closed reports
    // an error instead of an end. For a pipe, this process must first have closed its own write
    // end, or the end never comes.
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return text;
}

void exec_program(std::vector<std::string> arguments) {
#ifdef TAVREL_EMULATOR
    // The build's own programs are for another processor: run them through
    // its emulator, its words separated by blanks.
    if (!arguments.empty() && arguments[0].rfind(TAVREL_BINARY_DIR, 0) == 0) {
        // The emulator's words go in front, so its first word becomes the program executed and the
        // build's program its argument.
        std::vector<std::string> emulator;
        std::istringstream words(TAVREL_EMULATOR);
        for (std::string word; words >> word;) emulator.push_back(word);
        arguments.insert(arguments.begin(), emulator.begin(), emulator.end());
    }
#endif
    // These pointers lead into the strings of arguments, so the list is built after the insertion
    // above and arguments must not change from here on.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when execvp fails. _exit skips the exit handlers and the flushing of stdio buffers
    // copied from the parent, which would otherwise write the tests' pending output twice.
    _exit(127);
}

int start_with_piped_console(const std::string& cwd, const std::vector<std::string>& arguments,
                             int* console) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        // If the child kept a read end, its writes would block on a full pipe instead of failing
        // once the test closes the console.
        close(pipe_ends[0]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        exec_program(arguments);
    }
    // The parent's copy of the write end has to go, or reading the console would never reach its
    // end, even after the child has exited.
    close(pipe_ends[1]);
    *console = pipe_ends[0];
    return child;
}
#endif

std::string plain_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += "0123456789ABCDEF"[bytes[i] >> 4];
        out += "0123456789ABCDEF"[bytes[i] & 15];
        // The second condition ends a partial last line without doubling the break of a full one:
        // 100 bytes give lines of 48, 48 and 4, and 48 bytes give one line. No bytes give an empty
        // string.
        if ((i + 1) % 48 == 0 || i + 1 == bytes.size()) out += "\r\n";
    }
    return out;
}

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& text) {
    // A length of -1 makes the count include the terminator: "abc" gives 4, and the resize below
    // cuts the result back to 3. A failed conversion gives 0, which ends as an empty string.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument needs its quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so their number is held back until the
        // next character is known. One backslash before a quote becomes three, two for itself and
        // one for the quote; before a letter it stays one.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes at the end stand before the closing quote and are doubled, so that they do not
    // escape it.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// The TRUE makes the handle inheritable; without it the child could not write through it.
// CREATE_ALWAYS empties a capture left by an earlier run.
HANDLE inheritable_file(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::wstring wide_text(const std::string& text) {
    return wide(text);
}

std::wstring command_line(const std::vector<std::string>& arguments) {
    std::wstring line;
    for (const std::string& argument : arguments) {
        // quoted never returns an empty string, so an empty line does mean the first argument.
        if (!line.empty()) line += L' ';
        line += quoted(wide(argument));
    }
    return line;
}

RunResult run_program(const std::vector<std::string>& arguments, const std::string& cwd) {
    std::string capture = cwd + "/.stdout-capture";
    std::string error_capture = cwd + "/.stderr-capture";
    RunResult result;
    {
        HANDLE out = inheritable_file(capture);
        HANDLE errors = inheritable_file(error_capture);
        // CreateProcessW may write into the command line it is given, so it gets a buffer of its
        // own.
        std::wstring line = command_line(arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = errors;
        PROCESS_INFORMATION process{};
        std::wstring directory = wide(cwd);
        std::wstring program = wide(arguments[0]);
        // Under wine a start now and then fails before the program runs
        // (wine cannot set up the new process's memory); such a start is
        // made again, twice at most. A program that runs is never run twice.
        BOOL started = FALSE;
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            if (attempt > 0) Sleep(100);
            started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, directory.c_str(), &startup, &process);
        }
        if (started) {
            WaitForSingleObject(process.hProcess, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            result.exit_status = static_cast<int>(code);
            PROCESS_MEMORY_COUNTERS memory{};
            // The counters stay readable after the exit as long as the process handle is open, so
            // this comes before CloseHandle. The peak is in bytes and is turned into KiB, the unit
            // of RunResult.
            if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory)) {
                result.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
            }
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            // The status exec_program ends with on POSIX when a program cannot be run.
            result.exit_status = 127;
        }
        // Closed before the captures are read and removed, as Windows refuses to delete a file
        // held open without delete sharing.
        CloseHandle(out);
        CloseHandle(errors);
    }
    result.output = read_file(capture);
    result.errors = read_file(error_capture);
    std::filesystem::remove(capture);
    std::filesystem::remove(error_capture);
    return result;
}
#else
// cwd must be an absolute path: the capture paths are built from it but opened by the child after
// its chdir. Standard input is inherited from the tests.
RunResult run_program(const std::vector<std::string>& arguments, const std::string& cwd) {
    std::string capture = cwd + "/.stdout-capture";
    std::string error_capture = cwd + "/.stderr-capture";
    pid_t child = fork();
    if (child == 0) {
        // Status 126 marks a child whose setup failed before the program was tried; 127 comes from
        // exec_program.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int error_fd = open(error_capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || error_fd < 0) _exit(126);
        dup2(fd, STDOUT_FILENO);
        dup2(error_fd, STDERR_FILENO);
        close(fd);
        close(error_fd);
        exec_program(arguments);
    }
    RunResult result;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone, where getrusage would give the largest peak
    // among the children waited for so far.
    wait4(child, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    // A program ended by SIGABRT, signal 6, gives 134, as a shell would report it.
    if (WIFSIGNALED(status)) result.exit_status = 128 + WTERMSIG(status);
    result.output = read_file(capture);
    result.errors = read_file(error_capture);
    unlink(capture.c_str());
    unlink(error_capture.c_str());
    return result;
}
#endif

// The total has the signed type that sink writes return, so a write callback can return it to say
// that everything was taken.
std::int64_t parts_size(const TextPart* parts, int count) {
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(parts[i].size);
    return total;
}

namespace {
std::int64_t capture_write(void* context, const TextPart* parts, int count) {
    for (int i = 0; i < count; ++i) {
        static_cast<std::string*>(context)->append(parts[i].data, parts[i].size);
    }
    return parts_size(parts, count);
}
}  // namespace

// The console is a stream shared by the whole program, so it is closed first and then opened again
// on the string.
ConsoleCapture::ConsoleCapture() {
    TextStream& console_stream = console();
    (void)text_close(console_stream);
    TextSink sink;
    sink.context = &captured_;
    sink.write = capture_write;
    (void)text_open_sink(console_stream, sink);
}

// The body runs before captured_ is destroyed, so text flushed by the close still has a string to
// go to. The console is left closed.
ConsoleCapture::~ConsoleCapture() {
    (void)text_close(console());
}

// Flushes first, as text still buffered in the stream is not yet in the string. Nothing is
// cleared: a later call returns the whole text again from its start.
std::string ConsoleCapture::text() {
    (void)text_flush(console());
    return captured_;
}

namespace {
std::int64_t memory_write(void* context, const TextPart* parts, int count) {
    MemorySink& memory = *static_cast<MemorySink*>(context);
    // The count is at least 1 here, so the default of 0 never matches. The failing call stores
    // nothing.
    if (++memory.sink_writes == memory.fail_at_sink_write) return -1;
    for (int i = 0; i < count; ++i) {
        std::size_t size = parts[i].size;
        // Growing first lets replace swap equal lengths, so bytes behind the write stay in place:
        // "XY" at position 2 of "abcdef" gives "abXYef". A write after a seek past the end leaves
        // zero bytes in the gap.
        if (memory.bytes.size() < memory.position + size) {
            memory.bytes.resize(memory.position + size);
        }
        memory.bytes.replace(memory.position, size, parts[i].data, size);
        memory.position += size;
    }
    return parts_size(parts, count);
}
int memory_seek(void* context, std::int64_t position) {
    MemorySink& memory = *static_cast<MemorySink*>(context);
    memory.position = static_cast<std::size_t>(position);
    return 0;
}
int memory_close(void* context) {
    return static_cast<MemorySink*>(context)->fail_close ? -1 : 0;
}
}  // namespace

// The sink points at this object, which must therefore not be moved while a stream uses it.
TextSink MemorySink::sink() {
    TextSink sink;
    sink.context = this;
    sink.write = memory_write;
    sink.seek = memory_seek;
    sink.close = memory_close;
    return sink;
}

namespace {

// The state behind one faulty sink, created by faulty_sink and deleted by faulty_close. position
// follows the inner sink's place, counted from 0, so that the hole can be found.
struct FaultyStage {
    TextSink inner;
    SinkFaults faults;
    SinkRecord* record;
    bool failed = false;
    std::int64_t position = 0;
};

// The end is exclusive, so the defaults of -1 and -1 describe no hole.
bool in_hole(const FaultyStage& stage, std::int64_t position) {
    return position >= stage.faults.hole_from && position < stage.faults.hole_to;
}

// Decides in a fixed order: an earlier failure, the failure due now, the hole, then a real write
// that may be cut or delayed. A cut or skipped write returns fewer bytes than offered, and the
// caller has to offer the rest again.
std::int64_t faulty_write(void* context, const TextPart* parts, int count) {
    FaultyStage& stage = *static_cast<FaultyStage*>(context);
    SinkRecord& record = *stage.record;
    ++record.writes;
    // A failure lasts: later writes fail as well and are counted, so a test can check that the
    // writer stopped.
    if (stage.failed) {
        ++record.writes_after_failure;
        return -1;
    }
    if (record.writes == stage.faults.fail_at_write) {
        // A failing write takes its time too: the caller goes on handing over.
        if (stage.faults.delay_microseconds > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(stage.faults.delay_microseconds));
        }
        stage.failed = true;
        if (stage.faults.at_failure) stage.faults.at_failure();
        return -1;
    }
    // With a hole from 100 to 200 and the position at 150, an offer of 80 bytes skips 50 and
    // returns 50; the other 30 come in the next call. Skipped bytes are not added to record.bytes.
    // The inner sink must support seeking.
    if (in_hole(stage, stage.position)) {
        // Up to the hole's end, skipped.
        std::int64_t size =
            std::min(parts_size(parts, count), stage.faults.hole_to - stage.position);
        if (stage.inner.seek(stage.inner.context, stage.position + size) != 0) return -1;
        stage.position += size;
        return size;
    }
    // A copy, as cutting a part changes its size and the caller's array is const.
    std::vector<TextPart> taken(parts, parts + count);
    std::size_t used = taken.size();
    // Passes on at most `limit` bytes: the first parts, the last of them cut.
    auto keep_at_most = [&taken, &used](std::size_t limit) {
        // Parts of 10 and 10 bytes with a limit of 15 become 10 and 5; with a limit of 10 only the
        // first is kept.
        std::size_t kept = 0;
        while (kept < used && limit > 0) {
            if (taken[kept].size > limit) taken[kept].size = limit;
            limit -= taken[kept].size;
            ++kept;
        }
        used = kept;
    };
    // With the hole at 100 and the position at 80, at most 20 bytes pass, so the next write starts
    // exactly at the hole. Behind the hole this does not apply.
    if (stage.faults.hole_from > stage.position) {  // up to the hole's start, written
        keep_at_most(static_cast<std::size_t>(stage.faults.hole_from - stage.position));
    }
    if (stage.faults.short_writes > 0) keep_at_most(stage.faults.short_writes);
    if (stage.faults.delay_microseconds > 0) {
        // The bytes are copied before the pause and compared after it, which shows a caller that
        // reuses its buffer while a write is still under way.
        std::string before;
        for (std::size_t i = 0; i < used; ++i) before.append(taken[i].data, taken[i].size);
        std::this_thread::sleep_for(std::chrono::microseconds(stage.faults.delay_microseconds));
        std::string after;
        for (std::size_t i = 0; i < used; ++i) after.append(taken[i].data, taken[i].size);
        if (after != before) record.buffer_changed = true;
    }
    std::int64_t written =
        stage.inner.write(stage.inner.context, taken.data(), static_cast<int>(used));
    // The inner sink may take less than offered or fail, so the position moves by what it reports.
    if (written > 0) {
        record.bytes += written;
        stage.position += written;
    }
    return written;
}

int faulty_seek(void* context, std::int64_t position) {
    FaultyStage& stage = *static_cast<FaultyStage*>(context);
    // The position changes only after the inner seek succeeded, or the hole would be looked for in
    // the wrong place.
    if (stage.inner.seek == nullptr || stage.inner.seek(stage.inner.context, position) != 0) {
        return -1;
    }
    stage.position = position;
    return 0;
}

int faulty_reserve(void* context, std::int64_t from, std::int64_t length) {
    FaultyStage& stage = *static_cast<FaultyStage*>(context);
    if (stage.inner.reserve == nullptr) return -1;
    // Tests whether two half-open ranges overlap: a request for 0 to 300 meets a hole from 100 to
    // 200. The whole request is then reported as granted without asking the inner sink, and is not
    // counted in the record.
    if (stage.faults.hole_to > stage.faults.hole_from && from < stage.faults.hole_to &&
        from + length > stage.faults.hole_from) {
        return 0;  // space the hole will not need
    }
    int result = stage.inner.reserve(stage.inner.context, from, length);
    if (result == 0 && stage.record->writes == 0) stage.record->reserved_before_writes += length;
    return result;
}

int faulty_close(void* context) {
    FaultyStage* stage = static_cast<FaultyStage*>(context);
    // The inner sink is closed even when a failure is to be reported, so its resources are still
    // released.
    int result = stage->inner.close == nullptr ? 0 : stage->inner.close(stage->inner.context);
    if (stage->faults.fail_close) {
        result = -1;
        // Set after the inner close, which could otherwise overwrite errno.
        if (stage->faults.close_error > 0) errno = stage->faults.close_error;
    }
    stage->record->closed = true;
    // The stage ends here, so the sink must not be used after its close. The record belongs to the
    // test and stays.
    delete stage;
    return result;
}

}  // namespace

TextSink faulty_sink(const TextSink& inner, const SinkFaults& faults, SinkRecord* record) {
    // The stage belongs to the sink returned and is freed by its close alone.
    FaultyStage* stage = new FaultyStage{inner, faults, record};
    TextSink sink;
    sink.context = stage;
    sink.write = faulty_write;
    sink.seek = faulty_seek;
    sink.close = faulty_close;
    // Offered only if the inner sink has it, so the stream above sees the same ability. Seeking is
    // always offered and fails when called without an inner seek.
    sink.reserve = inner.reserve != nullptr ? faulty_reserve : nullptr;
    return sink;
}

// The seam takes a plain function pointer with no context, so stage finds its object here. Only
// one FileFaults may therefore be alive at a time.
FileFaults* FileFaults::current_ = nullptr;

FileFaults::FileFaults(const SinkFaults& faults, bool each_write)
    : faults_(faults), each_write_(each_write) {
    // Set before the stage is installed, as a file opened on another thread may call it at once;
    // the destructor undoes the two in reverse.
    current_ = this;
    text_stage_file_sinks(stage);
}

FileFaults::~FileFaults() {
    text_stage_file_sinks(nullptr);
    current_ = nullptr;
}

TextSink FileFaults::stage(const TextSink& file, bool* flush_each_write) {
    *flush_each_write = current_->each_write_;
    // The stage copies the faults but points at this object's record, so the object must outlive
    // the streams. Files opened under it share the record's write count: with fail_at_write at 3,
    // the third write over all of them fails.
    return faulty_sink(file, current_->faults_, &current_->record);
}

#ifndef _WIN32
int open_fifo_writer(const std::string& path, const std::atomic<bool>& stop) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The SIGPIPE of a failed write goes to the thread that wrote, so blocking it in this thread
    // is enough.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    while (fd < 0 && !stop) {
        // Without O_NONBLOCK, open would wait for a reader and not notice stop; with it, open
        // fails at once while there is none.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Clears O_NONBLOCK, so that later writes wait for a slow reader instead of failing on a full
    // pipe.
    if (fd >= 0 && fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FifoFeeder::FifoFeeder(std::string path, Bytes bytes, std::vector<Piece> pieces)
    : path_(std::move(path)) {
    // Made before the thread starts, so the path exists once the constructor returns and a program
    // can be given it.
    if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    // The thread outlives the constructor's parameters, so it takes the bytes and pieces over.
    thread_ = std::thread([this, bytes = std::move(bytes), pieces = std::move(pieces)] {
        int fd = open_fifo_writer(path_, stop_);
        if (fd < 0) return;
        std::size_t at = 0;
        auto put = [&](std::size_t size) {
            // Capped to what is left, so pieces adding up to more than the bytes do no harm. A
            // write may take only a part, hence the loop.
            size = std::min(size, bytes.size() - at);
            for (std::size_t done = 0; done < size;) {
                ssize_t wrote = write(fd, bytes.data() + at + done, size - done);
                if (wrote <= 0) return false;
                done += static_cast<std::size_t>(wrote);
            }
            at += size;
            return true;
        };
        bool going = true;
        for (const Piece& piece : pieces) {
            // A slow piece of 5 bytes makes five writes of one byte, each after a pause; another
            // piece goes in a single round. A failed write ends both loops through going.
            for (std::size_t i = 0; going && i < (piece.slow ? piece.size : 1); ++i) {
                if (piece.slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
                going = put(piece.slow ? 1 : piece.size);
            }
        }
        if (going) (void)put(bytes.size() - at);
        // Closing gives the reader its end of file.
        close(fd);
    });
}

FifoFeeder::~FifoFeeder() {
    // Ends the wait for a reader that never came; without it join could block forever. The path is
    // removed after the join, as the thread opens the FIFO by name.
    stop_ = true;
    thread_.join();
    unlink(path_.c_str());
}
#endif
