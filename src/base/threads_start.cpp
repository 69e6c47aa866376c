// The thread-start seam: every thread may be asked for. (The tests link a
// twin of this file in its place that can refuse them.)
#include <tavrel/base/threads.h>

namespace tavrel {

bool thread_start_allowed() {
    return true;
}

}  // namespace tavrel
