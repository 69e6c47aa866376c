// For tests, not part of the library's interface: a stage stacked on every
// file sink that text_open_file creates from now on, so that a test can fail, shorten or slow a
// whole conversion's writes the way a disk would. The hook may ask for every write call to be
// handed to the sink at once, as the console on a terminal is. Null: none.
#pragma once

#include <tavrel/text/text_sink.h>

using TextFileStage = TextSink (*)(const TextSink& file, bool* flush_each_write);
void text_stage_file_sinks(TextFileStage stage);
