#include "signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>

namespace {

// The mask stays as it is: a signal that came while the daemon executed
// itself again in place, blocked then, waits for it.
void reset_every_disposition()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        // SIGKILL and SIGSTOP cannot change, and numbers that glibc keeps
        // for its threads refuse: neither matters.
        sigaction(signal_number, &default_action, nullptr);
    }
}

void ignore_broken_pipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "guichetd: signals: %s\n", why);
    std::exit(1);
}

} // namespace

int take_daemon_signals()
{
    reset_every_disposition();
    ignore_broken_pipes();
    sigset_t handled;
    sigemptyset(&handled);
    constexpr int daemon_signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
    for (const int signal_number : daemon_signals) {
        sigaddset(&handled, signal_number);
    }
    // Those alone blocked, every other one unblocked, in one step: a
    // SIGTERM pending from before an exec in place is never delivered to
    // its default action.
    if (sigprocmask(SIG_SETMASK, &handled, nullptr) != 0) {
        fail(std::strerror(errno));
    }
    const int fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        fail(std::strerror(errno));
    }
    return fd;
}

void unblock_session_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
