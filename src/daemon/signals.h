// The signals of the daemon and of its sessions. A daemon inherits the
// dispositions and the mask of whoever started it: an ignored SIGCHLD would
// have the kernel reap the sessions behind the daemon's back, an ignored
// SIGALRM would lift every deadline, a blocked SIGTERM would make it deaf.
// So both start from the defaults.
#pragma once

#include <csignal>

// Sets every signal to its default action, then takes the daemon's signals
// as data on a descriptor, which it returns: SIGCHLD, SIGTERM and SIGINT,
// and SIGHUP, SIGUSR1 and SIGUSR2, which would otherwise end it with its
// sessions orphaned. Those alone are blocked, every other one unblocked;
// one of them that is pending (sent while the daemon executed itself again
// in place) is read from the descriptor. SIGPIPE is ignored: a write to a
// peer that has gone fails instead. Exits on failure.
int take_daemon_signals();

// In a session process, forked from the daemon: none blocked. The
// dispositions are the daemon's, which are already the defaults but for
// SIGPIPE, ignored, so that a lost peer is reported as such.
void unblock_session_signals();
