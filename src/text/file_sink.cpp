/*
 * Passes creation straight to fd_sink_create, with the flush flag cleared first, even if that
 * fails.
 */
#include <tavrel/text/fd_sink.h>
#include <tavrel/text/file_sink.h>

namespace tavrel {

Status text_create_file_sink(const char* name, TextSink* sink, FileIdentity* identity,
                             bool* flush_each_write) {
    *flush_each_write = false;
    return fd_sink_create(name, sink, identity);
}

}  // namespace tavrel
