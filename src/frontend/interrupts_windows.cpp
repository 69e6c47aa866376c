// The interrupt clean-up on Windows: a console control handler. Ctrl-C,
// Ctrl-Break and closing the console window remove the partial output, then
// the process ends as Windows ends it for that event. The handler runs on a
// thread of its own; a lock keeps it from the output's creation.
#include <cstring>

#include <tavrel/frontend/interrupts.h>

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
    }
    return FALSE;  // the default handler ends the process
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

}  // namespace tavrel
