// The program's interrupt clean-up: an interrupt during a conversion removes
// the partial output, then ends the process as the interrupt would have.
// Process-wide, so only main installs it. POSIX side (interrupts_posix.cpp):
// SIGINT, SIGTERM, SIGHUP; Windows side (interrupts_windows.cpp): Ctrl-C,
// Ctrl-Break and the console window closed.
#pragma once

#include <tavrel/convert/convert.h>

namespace tavrel {

// Installs the handlers. On POSIX SIGPIPE is ignored, so that a reader that
// went away fails a write instead, and SIGXFSZ too, so that a file size
// limit does.
void install_interrupt_cleanup();

// Hooks for convert_to that keep the output known to the handler from its
// creation on: no interrupt is handled while it is created.
void interrupts_creating();
void interrupts_created(const Conversion& conversion);
// The output needs no clean-up any more (complete, or already removed).
void interrupts_forget_output();

}  // namespace tavrel
