// The program's interrupt clean-up: an interrupt (SIGINT, SIGTERM, SIGHUP)
// during a conversion removes the partial output, then ends the process by
// that signal. Process-wide, so only main installs it.
#pragma once

#include <tavrel/convert/convert.h>

// Installs the handlers; SIGPIPE is ignored, so that a reader that went away
// fails a write instead, and SIGXFSZ too, so that a file size limit does.
void install_interrupt_cleanup();

// Hooks for convert_to that keep the output known to the handler from its
// creation on: the clean-up signals are blocked while it is created.
void interrupts_creating();
void interrupts_created(const Conversion& conversion);
// The output needs no clean-up any more (complete, or already removed).
void interrupts_forget_output();
