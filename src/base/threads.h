// The library's own threads: a POSIX side (threads_posix.cpp) and a Windows
// side (threads_windows.cpp), and the signal they wait on (threads.cpp,
// the same everywhere). They start with every signal blocked, so that
// a caller's signal handlers run on the caller's threads only, and the call
// that starts them joins them before it returns: the caller's process and
// threads are as they were.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

// A number that threads wait for (-1 at first). Waiters spin, then yield
// when asked to, and only then sleep; a change wakes sleepers only when
// there are any, so the thread that changes it seldom pays for a system
// call. (The standard library's own atomic waits miss wake-ups in some of
// its builds for Windows.)
class ThreadSignal {
  public:
    std::int64_t load() const;
    void set(std::int64_t value);
    // Until the value is `wanted` or `also`; yielding between the spinning
    // and the sleep when `yield` says so.
    void wait_for(std::int64_t wanted, std::int64_t also, bool yield);

  private:
    // A worker's chunk takes a tenth of a millisecond or so, and a sleeping
    // thread's wake-up can cost as much on a virtual machine.
    static constexpr int SPINS = 4000;
    static constexpr int YIELDS = 2000;
    std::atomic<std::int64_t> value_{-1};
    std::atomic<int> sleepers_{0};
    std::mutex lock_;
    std::condition_variable changed_;
};

}  // namespace tavrel
