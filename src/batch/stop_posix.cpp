/*
 * Keeps the first SIGINT, SIGTERM or SIGHUP in the caller's atomic; the process later ends by
 * raising that number under its default action.
 */
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include <tavrel/batch/stop.h>

namespace tavrel {

namespace {

std::atomic<int>* stop_flag = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void on_interrupt(int signal_number) {
    // Swaps only while the flag is 0, so later signals change nothing.
    int none = 0;
    (void)stop_flag->compare_exchange_strong(none, signal_number);
}

}  // namespace

void install_batch_stop(std::atomic<int>* flag) {
    // Set before the handlers are installed, as they dereference it unchecked.
    stop_flag = flag;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    // A reader that went away fails a write instead, as does a size limit.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    // While blocked, the signal would stay pending and raise would return.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    std::raise(signal_number);
    // Reached only if raise returns: SIGINT (2) gives status 130.
    std::_Exit(128 + signal_number);
}

}  // namespace tavrel
