/*
 * Starts and joins a group of Windows threads. Each thread gets the address of its own slot, from
 * which run takes the work, context and index, so the WorkerThreads must outlive the threads. The
 * handles stay open in the slots until workers_join has waited for each thread and closed its
 * handle.
 */
#include <cstring>

#include <tavrel/base/threads.h>

#include <windows.h>

namespace tavrel {

namespace {

static_assert(sizeof(HANDLE) <= sizeof(WorkerSlot::handle), "a handle fits its slot");

DWORD WINAPI run(LPVOID argument) {
    const WorkerSlot& slot = *static_cast<const WorkerSlot*>(argument);
    slot.work(slot.context, slot.index);
    return 0;
}

}  // namespace

// Windows delivers no signals to threads: a console's control events run
// on a thread of their own.
int workers_start(WorkerThreads& workers, int count, WorkerFunction work, void* context) {
    if (count > WORKERS_MOST) count = WORKERS_MOST;
    int started = 0;
    for (; started < count; ++started) {
        WorkerSlot& slot = workers.slots[started];
        slot.work = work;
        slot.context = context;
        slot.index = started;
        if (!thread_start_allowed()) break;
        HANDLE thread = CreateThread(nullptr, 0, run, &slot, 0, nullptr);
        if (thread == nullptr) break;
        std::memcpy(slot.handle, &thread, sizeof thread);
    }
    // Only slots below started hold a thread's handle; the slot where the loop broke is filled in
    // but has none to join.
    workers.count = started;
    return started;
}

void workers_join(WorkerThreads& workers) {
    for (int i = 0; i < workers.count; ++i) {
        HANDLE thread;
        std::memcpy(&thread, workers.slots[i].handle, sizeof thread);
        (void)WaitForSingleObject(thread, INFINITE);
        (void)CloseHandle(thread);
    }
    workers.count = 0;
}

}  // namespace tavrel
