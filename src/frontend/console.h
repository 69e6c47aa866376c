// The program's console: standard output for the messages the system
// shows, standard error for the one-line reasons of Unix tools.
#pragma once

#include <tavrel/text/text_stream.h>

namespace tavrel {

// Standard output as a text stream (line feeds as CR LF), flushed after each
// write when it is a terminal, buffered otherwise. A console that cannot be
// written changes nothing else: its failures are not reported.
TextStream& console();
// Prints "\n" followed by text, as the system's messages begin.
void console_say(const char* text);
// Writes "tavrel: FILE: REASON" and a line end to standard error (FILE left
// out when null).
void console_reason(const char* file, const char* reason);

}  // namespace tavrel
