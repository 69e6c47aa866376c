// The background writer: a sink stage that writes an inner sink's bytes on a
// thread of its own, through a ring of RING_BUFFERS buffers of
// TEXT_BUFFER_SIZE bytes, while the caller fills the next one (hand_over).
// It pays where a body fills several buffers and a second processor can run
// the thread; ring_sink_worthwhile says when.
//
// A failed inner write shows at a later hand-over, seek or close; nothing
// handed over after it reaches the inner sink. The thread runs with every
// signal blocked, and on the processors the caller may use except the one
// the caller was on when it started; the caller's own thread is left as it is.
#pragma once

#include <cstdint>

#include "text_sink.h"

constexpr int RING_BUFFERS = 8;
// The writer thread's name, as ps and top show it.
constexpr const char* RING_THREAD_NAME = "tavrel-writer";

// True when a body of `size` bytes is worth a thread: four buffers' worth or
// more, with more than one processor to use.
bool ring_sink_worthwhile(std::int64_t size);
// Starts the stage over `inner`, taking `first` (an empty TEXT_BUFFER_SIZE
// malloc buffer) as the buffer the caller fills first. True and the stage in
// *ring, which now owns inner and first; false, changing nothing, when no
// thread or buffers can be had.
bool ring_sink_start(const TextSink& inner, char* first, TextSink* ring);
