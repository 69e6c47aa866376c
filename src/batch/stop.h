// tavrel-batch's interrupts: Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C,
// Ctrl-Break and the console closed) set a flag instead of ending the
// process, so that the conversions in flight stop and remove their outputs
// and the summary is written; then the program ends as the interrupt would
// have. Process-wide, so only main installs it. A POSIX side (stop_posix.cpp)
// and a Windows side (stop_windows.cpp).
#pragma once

#include <atomic>

namespace tavrel {

// Installs the handlers; the flag holds the first interrupt's signal number
// (Windows: SIGINT for Ctrl-C, SIGBREAK for Ctrl-Break and a closed console).
void install_batch_stop(std::atomic<int>* flag);
// Ends the process as the signal would have (its status 128 + the number).
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace tavrel
