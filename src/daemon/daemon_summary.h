// What the daemon says of itself as a whole: the line at start, with what
// it runs with, and its counts, as the status line that the service manager
// shows, the answer to a signal and the line at the stop say them.
#pragma once

#include "daemon_settings.h"
#include "listeners.h"

#include <cstddef>

// What came of the connections so far, and how things stand.
struct daemon_counts {
    int live = 0;
    // Sessions that ended, whatever their outcome; of them, the verdicts.
    unsigned long served = 0;
    unsigned long granted = 0;
    unsigned long refused = 0;
    // Connections closed without a session.
    unsigned long dropped = 0;
    // Prefixes in the penalty box.
    int boxed = 0;
};

inline constexpr std::size_t summary_capacity = 1024;
using summary_text = char[summary_capacity];

// "started: guichetd VERSION; players on ...; probes on ...; per address
// ...; ...; reward readable": the version, the listeners, the limits in
// force, the load balancers trusted, and whether a winner would get the
// reward (reward_problem is reward_file_problem's answer).
void format_start_line(const char* version, const daemon_settings& settings,
                       const listener_set& listeners, int reward_problem, summary_text& text);

// "1 live session, 12 served (10 granted, 2 refused), 3 dropped, 1 source
// boxed".
void format_counts(const daemon_counts& counts, summary_text& text);

// "stopped: 12 sessions served (10 granted, 2 refused), 1 connection dropped".
void format_stop_line(const daemon_counts& counts, summary_text& text);
