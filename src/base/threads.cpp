// The thread seam's portable part: the signal threads wait on.
#include <thread>

#include <tavrel/base/processor.h>
#include <tavrel/base/threads.h>

namespace tavrel {

std::int64_t ThreadSignal::load() const {
    return value_.load(std::memory_order_seq_cst);
}

void ThreadSignal::set(std::int64_t value) {
    value_.store(value, std::memory_order_seq_cst);
    // The store comes before this read, and a waiter counts itself in sleepers_ before its last
    // test of the value. In the one order of these operations, either the waiter sees the new
    // value or this thread sees the waiter.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        // Taking the lock keeps the notification from falling between a waiter's failed test and
        // its sleep, where it would be lost.
        std::lock_guard<std::mutex> held(lock_);
        changed_.notify_all();
    }
}

void ThreadSignal::wait_for(std::int64_t wanted, std::int64_t also, bool yield) {
    auto done = [&] {
        std::int64_t seen = value_.load(std::memory_order_seq_cst);
        return seen == wanted || seen == also;
    };
    for (int i = 0; i < SPINS; ++i) {
        if (done()) return;
        processor_pause();
    }
    for (int i = 0; yield && i < YIELDS; ++i) {
        if (done()) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> held(lock_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!done()) changed_.wait(held);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace tavrel
