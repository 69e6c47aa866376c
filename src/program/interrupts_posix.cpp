#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <tavrel/program/interrupts.h>

namespace tavrel {

namespace {

// The output being written, for the handler: only the regular file that
// tavrel created or emptied, and only while the name still reaches it.
char output_path[FILE_PATH_SIZE];
FileIdentity output_identity;
volatile std::sig_atomic_t output_active = 0;
sigset_t mask_before_creation;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: the removal is a stat and an unlink. The signal is
// raised again unblocked: a handler run where it is blocked (a sanitizer
// delivers signals late, at its next intercepted call, which may be the
// block before the output's creation) would otherwise return, and the
// signal would end the process once unblocked, past its clean-up.
void on_interrupt(int signal_number) {
    if (output_active != 0) (void)file_remove_if_same(output_path, output_identity);
    end_by_signal(signal_number);
}

std::atomic<int>* stop_flag = nullptr;
std::atomic<int>* resized_flag = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void on_stop(int signal_number) {
    int none = 0;
    (void)stop_flag->compare_exchange_strong(none, signal_number);
}

void on_resize(int) {
    resized_flag->store(1);
}

void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS) sigaction(signal_number, &action, nullptr);
    ignore_write_signals();
}

void interrupts_creating() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : CLEANUP_SIGNALS) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &mask_before_creation);
}

void interrupts_created(const Conversion& conversion) {
    if (conversion.output.known) {
        std::memcpy(output_path, conversion.output_path, sizeof output_path);
        output_identity = conversion.output;
        output_active = 1;
    }
    sigprocmask(SIG_SETMASK, &mask_before_creation, nullptr);
}

void interrupts_forget_output() {
    output_active = 0;
}

void install_stop_flag(std::atomic<int>* stop, std::atomic<int>* resized) {
    stop_flag = stop;
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS) sigaction(signal_number, &action, nullptr);
    if (resized != nullptr) {
        resized_flag = resized;
        struct sigaction resize {};
        resize.sa_handler = on_resize;
        sigemptyset(&resize.sa_mask);
        resize.sa_flags = SA_RESTART;  // a resize interrupts no read
        sigaction(SIGWINCH, &resize, nullptr);
    }
    ignore_write_signals();
}

void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

}  // namespace tavrel
