#include <signal.h>

#include <csignal>
#include <cstring>

#include <tavrel/frontend/interrupts.h>

namespace tavrel {

namespace {

// The output being written, for the handler: only the regular file that
// tavrel created or emptied, and only while the name still reaches it.
char output_path[FILE_PATH_SIZE];
FileIdentity output_identity;
volatile std::sig_atomic_t output_active = 0;
sigset_t mask_before_creation;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: the removal is a stat and an unlink.
void on_interrupt(int signal_number) {
    if (output_active != 0) (void)file_remove_if_same(output_path, output_identity);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS) sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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

}  // namespace tavrel
