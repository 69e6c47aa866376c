// console_key PID KEY: presses KEY (c: Ctrl-C, b: Ctrl-Break) in the console
// of process PID, as the console sends it: to every process attached there.
// Status 0 when sent, 1 when the system cannot send it, 2 when that console
// cannot be reached. A program of its own: only a process attached to a
// console can send its keys, and the test keeps the console it has.
#include <cstdlib>

#include <windows.h>

namespace {

// The key reaches this program too: it goes on.
BOOL WINAPI go_on(DWORD) {
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (argv[2][0] != 'c' && argv[2][0] != 'b')) return 2;
    DWORD process = std::strtoul(argv[1], nullptr, 10);
    SetConsoleCtrlHandler(go_on, TRUE);
    FreeConsole();
    if (!AttachConsole(process)) return 2;
    DWORD event = argv[2][0] == 'c' ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    return GenerateConsoleCtrlEvent(event, 0) ? 0 : 1;
}
