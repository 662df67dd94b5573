// The daemon's log: one line per connection and a few of its own, on
// standard error, which systemd makes the journal. Writing to it never
// blocks: a line that the log cannot take at once is counted, and the count
// is logged once it takes lines again. Dropped connections are logged one
// by one up to a rate, and summed up on one line past it.
#pragma once

#include "monotonic_clock.h"
#include "session_table.h"

struct session_log {
    // The journal names the program on each line by itself.
    bool to_journal = false;
    // Standard error is a socket: it can be written without waiting.
    bool to_socket = false;
    // Lines that the log could not take, not yet told.
    unsigned long lines_lost = 0;
    // Dropped connections: the window of the rate, the lines logged in it,
    // and those only counted.
    milliseconds drop_window_start = 0;
    int drop_lines_in_window = 0;
    unsigned long drops_unlogged = 0;
};

// Looks at what standard error is.
session_log open_session_log();

// Writes one line of the daemon's own, in one write.
void log_line(session_log& log, const char* text);

// The daemon's last line, with what is still due before it: as it is about
// to exit, it may wait a moment for a log that takes lines again.
void log_last_line(session_log& log, const char* text, milliseconds patience);

// One line about one connection: who, what came of it (and why, when
// reason is not null), how long it took. Never anything the peer typed.
void log_connection(session_log& log, const peer_address& peer, const char* outcome,
                    const char* reason, milliseconds duration);

// A connection closed without a session: logged, or counted past the rate.
void log_drop(session_log& log, const peer_address& peer, const char* why, milliseconds now);

// How long until the log has something to say by itself (the sum of a
// window's drops, or lines lost), or -1 when it has nothing.
milliseconds log_wants_time_in(const session_log& log, milliseconds now);

// Says what is due: the drops of a window that is over, the lines lost.
void log_what_is_due(session_log& log, milliseconds now);
