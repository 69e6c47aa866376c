#include <csignal>
#include <cstdlib>

#include <tavrel/batch/stop.h>

#include <windows.h>

namespace tavrel {

namespace {

std::atomic<int>* stop_flag = nullptr;

BOOL WINAPI on_control(DWORD event) {
    int signal_number = event == CTRL_C_EVENT ? SIGINT : SIGBREAK;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    int none = 0;
    (void)stop_flag->compare_exchange_strong(none, signal_number);
    // A closed console ends the process once the handler returns: the
    // conversions get a moment to remove their outputs.
    if (event == CTRL_CLOSE_EVENT) Sleep(2000);
    return TRUE;
}

}  // namespace

void install_batch_stop(std::atomic<int>* flag) {
    stop_flag = flag;
    SetConsoleCtrlHandler(on_control, TRUE);
}

void end_by_signal(int signal_number) {
    std::_Exit(128 + signal_number);
}

}  // namespace tavrel
