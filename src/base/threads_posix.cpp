/*
 * Starts and joins a group of POSIX threads whose state lives in the caller's WorkerThreads.
 * workers_start fills one slot per thread and passes its address to run, which calls the work from
 * it; workers_join reads the handles back from the same slots. The WorkerThreads must therefore
 * stay in place until the join.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include <tavrel/base/threads.h>

namespace tavrel {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(WorkerSlot::handle), "a handle fits its slot");

void* run(void* argument) {
    const WorkerSlot& slot = *static_cast<const WorkerSlot*>(argument);
    slot.work(slot.context, slot.index);
    return nullptr;
}

}  // namespace

int workers_start(WorkerThreads& workers, int count, WorkerFunction work, void* context) {
    if (count > WORKERS_MOST) count = WORKERS_MOST;
    // A new thread takes its creator's mask: every signal is blocked for the
    // moment of the creations, then the caller's own mask comes back.
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &callers) != 0) return 0;
    int started = 0;
    for (; started < count; ++started) {
        WorkerSlot& slot = workers.slots[started];
        slot.work = work;
        slot.context = context;
        slot.index = started;
        pthread_t thread;
        // A refusal or a failed creation ends the loop and leaves the earlier threads running: if
        // the third fails, started is 2 and slots 0 and 1 are joined.
        if (!thread_start_allowed() || pthread_create(&thread, nullptr, run, &slot) != 0) break;
        std::memcpy(slot.handle, &thread, sizeof thread);
    }
    (void)pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    workers.count = started;
    return started;
}

void workers_join(WorkerThreads& workers) {
    for (int i = 0; i < workers.count; ++i) {
        pthread_t thread;
        std::memcpy(&thread, workers.slots[i].handle, sizeof thread);
        (void)pthread_join(thread, nullptr);
    }
    workers.count = 0;
}

}  // namespace tavrel
