// The interrupts on Windows: console control handlers, which run on a thread
// of their own. The clean-up's: Ctrl-C, Ctrl-Break and closing the console
// window remove the partial output, then the process ends with the status
// Windows gives a program ended by Ctrl-C (STATUS_CONTROL_C_EXIT); a lock
// keeps it from the output's creation. The stop flag's: the flag set, the
// process left running.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <tavrel/program/interrupts.h>

#include <windows.h>

namespace tavrel {

namespace {

char output_path[FILE_PATH_SIZE];
FileIdentity output_identity;
bool output_active = false;
SRWLOCK lock = SRWLOCK_INIT;  // ready before install: the tests convert in-process

BOOL WINAPI on_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        AcquireSRWLockExclusive(&lock);
        // The output is open for writing: it goes when the process ends.
        if (output_active) (void)file_remove_if_same(output_path, output_identity);
        output_active = false;
        ReleaseSRWLockExclusive(&lock);
        // Not the default handler's exit: some systems (wine) end the
        // process with status 0 there, as if it had succeeded. Terminated,
        // not exited: the main thread may hold the C library's locks, which
        // an exit's flushes would wait for.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    return FALSE;
}

std::atomic<int>* stop_flag = nullptr;

BOOL WINAPI on_stop_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    int none = 0;
    (void)stop_flag->compare_exchange_strong(none, event == CTRL_C_EVENT ? SIGINT : SIGBREAK);
    // A closed console ends the process once the handler returns: the
    // conversions get a moment to remove their outputs.
    if (event == CTRL_CLOSE_EVENT) Sleep(2000);
    return TRUE;
}

}  // namespace

void install_interrupt_cleanup() {
    SetConsoleCtrlHandler(on_control, TRUE);
}

void interrupts_creating() {
    AcquireSRWLockExclusive(&lock);
}

void interrupts_created(const Conversion& conversion) {
    if (conversion.output.known) {
        std::memcpy(output_path, conversion.output_path, sizeof output_path);
        output_identity = conversion.output;
        output_active = true;
    }
    ReleaseSRWLockExclusive(&lock);
}

void interrupts_forget_output() {
    AcquireSRWLockExclusive(&lock);
    output_active = false;
    ReleaseSRWLockExclusive(&lock);
}

void install_stop_flag(std::atomic<int>* stop, std::atomic<int>*) {
    stop_flag = stop;
    SetConsoleCtrlHandler(on_stop_control, TRUE);
}

void end_by_signal(int signal_number) {
    std::_Exit(128 + signal_number);
}

}  // namespace tavrel
