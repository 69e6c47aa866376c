// How text_open_file gets the sink of the file it creates: a file
// descriptor sink (fd_sink_create). In a file of its own, so that a test
// program can link its own in its place and stack a stage on every file a
// conversion writes (a failing, short or slow disk); not installed.
#pragma once

#include <tavrel/base/file_system.h>
#include <tavrel/base/status.h>
#include <tavrel/text/text_sink.h>

#pragma push_macro("Status")
#undef Status
namespace tavrel {

// fd_sink_create's result and errno; *flush_each_write false.
Status text_create_file_sink(const char* name, TextSink* sink, FileIdentity* identity,
                             bool* flush_each_write);

}  // namespace tavrel
#pragma pop_macro("Status")
