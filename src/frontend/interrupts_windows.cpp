// The interrupt clean-up on Windows: a console control handler. Ctrl-C,
// Ctrl-Break and closing the console window remove the partial output, then
// the process ends as Windows ends it for that event. The handler runs on a
// thread of its own; a lock keeps it from the output's creation.
#include <cstring>

#include <tavrel/frontend/interrupts.h>

#include <windows.h>

namespace {

char output_path[FILE_PATH_SIZE];
FileIdentity output_identity;
bool output_active = false;
CRITICAL_SECTION lock;

BOOL WINAPI on_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        EnterCriticalSection(&lock);
        // The output is open for writing: it goes when the process ends.
        if (output_active) (void)file_remove_if_same(output_path, output_identity);
        output_active = false;
        LeaveCriticalSection(&lock);
    }
    return FALSE;  // the default handler ends the process
}

}  // namespace

void install_interrupt_cleanup() {
    InitializeCriticalSection(&lock);
    SetConsoleCtrlHandler(on_control, TRUE);
}

void interrupts_creating() {
    EnterCriticalSection(&lock);
}

void interrupts_created(const Conversion& conversion) {
    if (conversion.output.known) {
        std::memcpy(output_path, conversion.output_path, sizeof output_path);
        output_identity = conversion.output;
        output_active = true;
    }
    LeaveCriticalSection(&lock);
}

void interrupts_forget_output() {
    EnterCriticalSection(&lock);
    output_active = false;
    LeaveCriticalSection(&lock);
}
