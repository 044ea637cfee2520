#include "cli/cli.h"

#include <csignal>
#include <unistd.h>

volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM};

void note_stop(int signal_number)
{
    stop_signal = signal_number;
}

} // namespace

void install_signal_handlers()
{
    // A write to a pipe whose reader has gone fails with EPIPE, and one past
    // the file-size limit with EFBIG: each is reported like any other
    // failed write, after the repairs, instead of killing the run silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    // No read or write is cut short by the signal: the walk notices the
    // flag at its next chunk.
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int signal_number : stop_signals)
        sigaddset(&stop.sa_mask, signal_number);
    for (int signal_number : stop_signals) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays
        // ignored.
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &stop, nullptr);
    }
}

void stop_run()
{
    const int signal_number = stop_signal;
    flush_output();
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    // Not reached: the default action of each of the three ends the process.
    _exit(128 + signal_number);
}
