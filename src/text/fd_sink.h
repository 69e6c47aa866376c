// Sinks over file descriptors: a file the sink creates and owns, or a
// descriptor of the caller's (the console) that the sink leaves open.
#pragma once

#include <cstdint>

#include <tavrel/base/file_system.h>
#include <tavrel/base/status.h>
#include <tavrel/text/text_sink.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

// Creates or empties the file `name` for writing; STATUS_OPEN_FAILED when it
// cannot, errno telling why. *identity says what was opened, for a caller
// that must later tell it from another file put under the same name. The
// sink reserves disk space where the system offers it, and has no seek when
// the file cannot be positioned (a pipe, a FIFO, a terminal).
Status fd_sink_create(const char* name, TextSink* sink, FileIdentity* identity);
// A sink on a descriptor that stays open when the sink closes.
Status fd_sink_borrow(int fd, TextSink* sink);

}  // namespace tavrel
#pragma pop_macro("Status")
