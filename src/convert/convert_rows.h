// The conversion's row loop, inside the library: the rows in order on the
// caller's thread, or row ranges encoded and written at their own places by
// worker threads while the caller's thread reports the rows in order.
#pragma once

#include <cstdint>

#include <tavrel/convert/convert.h>

namespace tavrel {
namespace detail {

// What the loop converts: output rows step 0..rows-1, from stored rows
// first_row..last_row (the last first when top_first), stored columns
// read_first..read_last (mirrored when right_to_left).
struct RowPlan {
    std::int32_t first_row = 0;
    std::int32_t last_row = -1;
    std::int32_t read_first = 0;
    std::int32_t read_last = -1;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    int components = 3;  // bytes a pixel: 3 colour, 1 grey
    bool top_first = false;
    bool right_to_left = false;
};

enum class RowsOutcome { DONE, STOPPED, READ_FAILED, WRITE_FAILED, NO_MEMORY };

struct RowsResult {
    RowsOutcome outcome = RowsOutcome::DONE;
    int error = 0;               // errno of a failed read or write, 0 when not the system's
    const char* what = nullptr;  // else the data's fault, or null: the data ends early
};

// True when the caller's proceed hook asks the conversion to stop.
bool stop_asked(const ConvertHooks* hooks);

// Converts the rows after eps_begin_image; the hooks' row, proceed and
// rows_done are called as the interface says.
RowsResult convert_rows(Conversion& conversion, const RowPlan& plan, const ConvertHooks* hooks);

// What the conversion chooses by itself (options.threads
// THREADS_CONVERSION_CHOOSES), as measured on ext4 (docs/performance.md,
// under taskset on 1 to 15 processors): below this much row text (a 2048 x
// 1365 image), and on one processor, the rows go in order on the caller's
// thread (and 16-bit rows in the default layout always: fused into hex,
// they leave a worker too little to take over). Otherwise one worker encodes
// beside the caller's thread, which writes: with the rows in order taken a
// chunk at a time and fused into hex, the write is nearly all of the time,
// and a second or third worker gained nothing on 4 or 15 processors and lost
// on 2 and 3.
constexpr std::int64_t THREADED_TEXT_LEAST = 16 * 1024 * 1024;
constexpr int THREADED_PROCESSORS_LEAST = 2;
constexpr int WORKERS_CHOSEN_MOST = 1;

// The workers chosen on this many processors (the processor count of
// processor_count, a CPU quota counted): 0 for the rows in order.
int workers_chosen(int processors);

// The compact forms by their own choice, measured on 4096 x 4096 images
// (docs/performance.md): below this many image bytes, and on one processor,
// the rows go in order (the first MiB, on which the coding is chosen, is
// measured before any worker starts). Level 3: a worker a processor, since
// deflate is nearly all of the time and the caller's thread, which ASCII85s
// the blocks, mostly waits (two workers on two processors: 2.2 s where one
// thread took 4.0). Level 2: one worker for the run-length coding (0.26 s
// on one thread, 0.16 with one worker, no less with more: ASCII85 on the
// caller's thread is the rest), none for ASCII85 alone (a worker would only
// unpack, and lost a little).
constexpr std::int64_t COMPACT_THREADED_LEAST = 2 * 1024 * 1024;
int compact_workers_chosen(int processors, int level);

}  // namespace detail
}  // namespace tavrel
