// Sinks over file descriptors: a file the sink creates and owns, or a
// descriptor of the caller's (the console) that the sink leaves open.
#pragma once

#include <cstdint>

#include "status.h"
#include "text_sink.h"

// What a created file is, for a caller that must later tell it from another
// file put under the same name.
struct TextFileIdentity {
    bool regular = false;  // a regular file (not a device, pipe or socket)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Creates or empties the file `name` for writing; STATUS_OPEN_FAILED when it
// cannot. The sink reserves disk space where the system offers it.
Status fd_sink_create(const char* name, TextSink* sink, TextFileIdentity* identity);
// A sink on a descriptor that stays open when the sink closes.
Status fd_sink_borrow(int fd, TextSink* sink);
