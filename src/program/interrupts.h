// The programs' interrupts, one seam with a POSIX side (interrupts_posix.cpp:
// SIGINT, SIGTERM, SIGHUP, and SIGWINCH for a resized terminal) and a Windows
// side (interrupts_windows.cpp: Ctrl-C, Ctrl-Break and the console window
// closed). Process-wide, so only a program's main installs them, and only one
// of the two ways:
// - the clean-up (tavrel): an interrupt during a conversion removes the
//   partial output, then ends the process as the interrupt would have;
// - the stop flag (tavrel-batch): an interrupt sets a flag instead of ending
//   the process, so that the conversions in flight stop and remove their
//   outputs and the summary is written; the program then ends as the
//   interrupt would have (end_by_signal).
// Either way, on POSIX SIGPIPE is ignored, so that a reader that went away
// fails a write instead, and SIGXFSZ too, so that a file size limit does.
#pragma once

#include <atomic>

#include <tavrel/convert/convert.h>

namespace tavrel {

// The clean-up's handlers.
void install_interrupt_cleanup();

// Hooks for convert_to that keep the output known to the clean-up from its
// creation on: no interrupt is handled while it is created.
void interrupts_creating();
void interrupts_created(const Conversion& conversion);
// The output needs no clean-up any more (complete, or already removed).
void interrupts_forget_output();

// The stop flag's handlers: the flag holds the first interrupt's signal
// number (Windows: SIGINT for Ctrl-C, SIGBREAK for Ctrl-Break and a closed
// console). `resized`, when not null, is set to 1 each time the terminal
// changes size (POSIX; Windows tells no one).
void install_stop_flag(std::atomic<int>* stop, std::atomic<int>* resized);
// Ends the process as the signal would have (its status 128 + the number).
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace tavrel
