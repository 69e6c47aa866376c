// The tests' twins of two seams, linked into every test program in place of
// the library's own (tests/test_seams.cpp): memory that can refuse the n-th
// allocation, and a stage over every file sink text_open_file creates.
#pragma once

#include <tavrel/text/text_sink.h>

// Makes the n-th allocation through memory.h from now on fail (1: the next
// one), once; 0 disarms. Returns how many allocations were made since the
// last call.
long memory_fail_allocation(long n);

// The blocks taken through memory.h and not yet released, so that a test
// can tell a record or buffer that is never given back without a sanitizer.
long memory_blocks_held();

// From now on, lets `allowed` more threads be started by the library's
// workers_start and refuses every one after them, as a system out of threads
// would; a negative count lets every thread start again.
void threads_refuse_after(int allowed);

// The threads workers_start was let start since the last call.
int threads_started();

// From now on, every file text_open_file creates fails with the system's
// error number `error` instead, nothing created (a file system that says
// EPERM, say); 0: files are created again.
void text_refuse_file_creation(int error);

// A stage stacked on every file sink that text_open_file creates from now
// on, so that a test can fail, shorten or slow a whole conversion's writes
// the way a disk would. The stage may ask for every write call to be handed
// to the sink at once, as the console on a terminal is. Null: none.
using TextFileStage = tavrel::TextSink (*)(const tavrel::TextSink& file, bool* flush_each_write);
void text_stage_file_sinks(TextFileStage stage);
