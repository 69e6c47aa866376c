// The keys that end or stop a program in a Windows console, pressed in a
// console of the program's own while it waits in the middle of its work on a
// full console: tavrel removes its partial output and ends with the status
// Windows gives a program ended by Ctrl-C; tavrel-batch starts no new
// conversion, keeps what it finished, writes its summary and ends with
// 128 + the signal, as its man page says.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifdef _WIN32  // after the project's headers: its STATUS_ macros would clash
#include <windows.h>
#endif

namespace {

// A key that ends or stops a program in a Windows console.
enum class ConsoleKey { ctrl_c, ctrl_break };

struct KeyCase {
    const char* name;
    ConsoleKey key;
    int batch_signal;  // the signal tavrel-batch reports for the key
};

#ifdef _WIN32
const KeyCase KEYS[] = {{"CtrlC", ConsoleKey::ctrl_c, SIGINT},
                        {"CtrlBreak", ConsoleKey::ctrl_break, SIGBREAK}};
#else
const KeyCase KEYS[] = {{"CtrlC", ConsoleKey::ctrl_c, SIGINT},
                        {"CtrlBreak", ConsoleKey::ctrl_break, 0}};
#endif

void PrintTo(const KeyCase& key_case, std::ostream* out) {
    *out << key_case.name;
}

class ConsoleKeys : public testing::TestWithParam<KeyCase> {};

#ifdef _WIN32
// A program started in a console of its own (hidden), as one started from a
// console window runs, so that the console's keys can reach it. Its standard
// output is a pipe of PIPE_SIZE bytes that nobody reads until finish(): once
// that is full, the program waits in its next write.
class ConsoleProgram {
  public:
    static constexpr DWORD PIPE_SIZE = 4096;
    ConsoleProgram(const std::vector<std::string>& arguments, const std::string& cwd);
    ~ConsoleProgram();  // a program still running is ended
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;
    bool started() const { return process_ != nullptr; }
    // Waits (at most 20 s) until the program waits on its full standard
    // output; false when it ended first or never filled it.
    bool wait_until_blocked();
    // The key pressed in the program's console; false when the system
    // cannot send it.
    bool press(ConsoleKey key);
    // Reads standard output and standard error to their ends, which come
    // with the program's end (a hang is the test's time limit's): its exit
    // code and what it wrote.
    RunResult finish();

  private:
    HANDLE process_ = nullptr;
    DWORD process_id_ = 0;
    std::string cwd_;
    HANDLE output_ = nullptr;  // the pipes' read ends
    HANDLE errors_ = nullptr;
};

ConsoleProgram::ConsoleProgram(const std::vector<std::string>& arguments, const std::string& cwd)
    : cwd_(cwd) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output_write = nullptr;
    HANDLE errors_write = nullptr;
    if (!CreatePipe(&output_, &output_write, &inherit, PIPE_SIZE)) return;
    if (!CreatePipe(&errors_, &errors_write, &inherit, 65536)) {
        CloseHandle(output_write);
        return;
    }
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errors_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = command_line(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_write;
    startup.hStdError = errors_write;
    PROCESS_INFORMATION process{};
    // A console of its own, not a process group of its own: a new group
    // starts with Ctrl-C ignored.
    if (CreateProcessW(wide_text(arguments[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_CONSOLE, nullptr, wide_text(cwd).c_str(), &startup, &process)) {
        process_ = process.hProcess;
        process_id_ = process.dwProcessId;
        CloseHandle(process.hThread);
    }
    CloseHandle(output_write);
    CloseHandle(errors_write);
}

ConsoleProgram::~ConsoleProgram() {
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 20000);
        CloseHandle(process_);
    }
    if (output_ != nullptr) CloseHandle(output_);
    if (errors_ != nullptr) CloseHandle(errors_);
}

bool ConsoleProgram::wait_until_blocked() {
    if (process_ == nullptr) return false;
    for (int i = 0; i < 2000; ++i) {
        if (WaitForSingleObject(process_, 10) != WAIT_TIMEOUT) return false;
        DWORD waiting = 0;
        if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &waiting, nullptr)) return false;
        // Full: the write that filled it, or the next one, waits.
        if (waiting >= PIPE_SIZE) {
            Sleep(100);
            return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
        }
    }
    return false;
}

bool ConsoleProgram::press(ConsoleKey key) {
    if (process_ == nullptr) return false;
    RunResult sent = run_program(
        {CONSOLE_KEY_PATH, std::to_string(process_id_), key == ConsoleKey::ctrl_c ? "c" : "b"},
        cwd_);
    return sent.exit_status == 0;
}

std::string read_to_end(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

RunResult ConsoleProgram::finish() {
    RunResult result;
    if (process_ == nullptr) return result;
    std::string errors;
    std::thread reader([&] { errors = read_to_end(errors_); });
    result.output = read_to_end(output_);
    reader.join();
    result.errors = errors;
    if (WaitForSingleObject(process_, 20000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        result.exit_status = static_cast<int>(code);
    }
    return result;
}

// The key pressed; a key the system cannot send skips the test (wine's
// console sends Ctrl-C alone).
#define PRESS(program, key_case)                                                     \
    do {                                                                             \
        bool sent = (program).press((key_case).key);                                 \
        if (!sent && (key_case).key == ConsoleKey::ctrl_break) {                     \
            GTEST_SKIP() << "this system's console cannot send Ctrl-Break (wine's)"; \
        }                                                                            \
        ASSERT_TRUE(sent) << (key_case).name << " could not be sent";                \
    } while (false)

// The names of the files in folder (and below).
std::set<std::string> files_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
}
#endif

TEST_P(ConsoleKeys, EndTavrelWithTheCtrlCStatusAndNoPartialOutput) {
#ifndef _WIN32
    GTEST_SKIP() << "a Windows console's keys; POSIX interrupts are tested with signals";
#else
    const KeyCase& key_case = GetParam();
    TempDir dir;
    write_file(dir.file("TALL.PIX"), rgb_image(16, 60000).build());
    ConsoleProgram tavrel({TAVREL_PATH, "TALL.PIX"}, dir.path());
    ASSERT_TRUE(tavrel.started());
    ASSERT_TRUE(tavrel.wait_until_blocked()) << "tavrel ended before its console was full";
    ASSERT_TRUE(file_exists(dir.file("TALL.eps"))) << "no partial output to remove";
    PRESS(tavrel, key_case);
    RunResult result = tavrel.finish();
    EXPECT_EQ(static_cast<DWORD>(result.exit_status), static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        << "status " << static_cast<DWORD>(result.exit_status);
    EXPECT_FALSE(file_exists(dir.file("TALL.eps")));
#endif
}

TEST_P(ConsoleKeys, StopTheBatchWithTheSignalsStatus) {
#ifndef _WIN32
    GTEST_SKIP() << "a Windows console's keys; POSIX interrupts are tested with signals";
#else
    const KeyCase& key_case = GetParam();
    TempDir dir;
    // Long names, so that a few -v lines fill the console: the one thread
    // converting waits there, between two images.
    const std::string folder = "in/" + std::string(60, 'f');
    std::filesystem::create_directories(dir.file(folder));
    const int images = 80;
    for (int i = 10; i < 10 + images; ++i) {
        write_file(dir.file(folder + "/" + std::to_string(i) + ".tga"), rgb_image(64, 64).build());
    }
    ConsoleProgram batch({TAVREL_BATCH_PATH, "-v", "-j", "1", "in"}, dir.path());
    ASSERT_TRUE(batch.started());
    ASSERT_TRUE(batch.wait_until_blocked()) << "tavrel-batch ended before its console was full";
    std::set<std::string> before = files_in(dir.file("in"));
    PRESS(batch, key_case);
    RunResult result = batch.finish();
    std::set<std::string> after = files_in(dir.file("in"));

    EXPECT_EQ(result.exit_status, 128 + key_case.batch_signal) << result.errors;
    EXPECT_EQ(after, before) << "the outputs finished before the key are all that is left";
    std::size_t converted = after.size() - images;
    EXPECT_GT(converted, 0u);
    EXPECT_LT(converted, static_cast<std::size_t>(images));
    EXPECT_NE(result.errors.find("tavrel-batch: interrupted: " + std::to_string(converted) +
                                 " converted, 0 refused, 0 failed, 0 skipped"),
              std::string::npos)
        << result.errors;
    // Each left whole: tavrel's bytes for the same image under the name
    // the -v line gives (the name in its title its own).
    std::vector<std::string> outputs;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::size_t arrow = line.find(" -> ");
        ASSERT_NE(arrow, std::string::npos) << line;
        outputs.push_back(line.substr(arrow + 4));
    }
    ASSERT_EQ(outputs.size(), converted) << result.output;
    const std::string& first = outputs[0];
    std::filesystem::rename(dir.file(first), dir.file(first + ".batch"));
    std::filesystem::copy_file(dir.file(folder + "/10.tga"), dir.file("REFERENCE.TGA"));
    ASSERT_EQ(run_program({TAVREL_PATH, "REFERENCE.TGA", first}, dir.path()).exit_status, 0);
    const std::string reference = read_file(dir.file(first));
    std::filesystem::rename(dir.file(first + ".batch"), dir.file(first));
    for (const std::string& output : outputs) {
        std::string expected = reference;
        expected.replace(expected.find(first), first.size(), output);  // the same length
        EXPECT_TRUE(read_file(dir.file(output)) == expected) << output;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Windows, ConsoleKeys, testing::ValuesIn(KEYS),
                         [](const testing::TestParamInfo<KeyCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
