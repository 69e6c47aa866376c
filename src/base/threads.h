// The library's own threads: a POSIX side (threads_posix.cpp) and a Windows
// side (threads_windows.cpp). They start with every signal blocked, so that
// a caller's signal handlers run on the caller's threads only, and the call
// that starts them joins them before it returns: the caller's process and
// threads are as they were.
#pragma once

namespace tavrel {

// The most threads one group holds.
constexpr int WORKERS_MOST = 64;

using WorkerFunction = void (*)(void* context, int index);

// One thread's start and its platform handle (pthread_t or HANDLE).
struct WorkerSlot {
    WorkerFunction work = nullptr;
    void* context = nullptr;
    int index = 0;
    alignas(8) unsigned char handle[8] = {};
};

struct WorkerThreads {
    int count = 0;  // started and not yet joined
    WorkerSlot slots[WORKERS_MOST];
};

// Starts up to count threads (at most WORKERS_MOST), thread i running
// work(context, i); returns how many started, which may be fewer (0 when the
// system gives none). The caller joins them in every case.
int workers_start(WorkerThreads& workers, int count, WorkerFunction work, void* context);
// Waits for every started thread to end.
void workers_join(WorkerThreads& workers);

// Asked by workers_start before each thread it starts: the library's answer
// is always yes (threads_start.cpp); the tests link a twin in its place that
// says no, as a system out of threads would.
bool thread_start_allowed();

}  // namespace tavrel
