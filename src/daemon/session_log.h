// The daemon's log: one line per connection and a few of its own, on
// standard error, which systemd makes the journal. Lines are gathered for a
// moment and written together: at thousands of sessions a second, a write
// and a wake-up of the journal for each line cost more than the rest of the
// daemon's work for the session. Writing never blocks: what the log does
// not take stays gathered, a line that finds no room is counted, and the
// count is logged once the log takes lines again. Dropped connections are
// logged one by one up to a rate, and summed up on one line past it.
#pragma once

#include "monotonic_clock.h"
#include "source_address.h"

#include <cstddef>

// Room for the lines gathered: a few seconds of a busy daemon's lines, to
// ride out a journal that is slow for a moment.
inline constexpr std::size_t log_gathered_capacity = 8192;

struct session_log {
    // The journal names the program on each line by itself.
    bool to_journal = false;
    // Standard error is a socket: it can be written without waiting.
    bool to_socket = false;
    // Whole lines not yet written, in order; the log may have taken the
    // start of the first already.
    char gathered[log_gathered_capacity] = {};
    std::size_t gathered_size = 0;
    // When what is gathered is to be written, at the latest.
    milliseconds write_due = 0;
    // Lines that found no room, not yet told; and all those lost so far.
    unsigned long lines_lost = 0;
    unsigned long long lines_lost_in_all = 0;
    // Dropped connections: the window of the rate, the lines logged in it,
    // and those only counted.
    milliseconds drop_window_start = 0;
    int drop_lines_in_window = 0;
    unsigned long drops_unlogged = 0;
};

// Looks at what standard error is.
session_log open_session_log();

// One line of the daemon's own.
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

// How long until the log has something to do by itself (lines gathered to
// write, the sum of a window's drops, lines lost to tell), or -1 when it
// has nothing.
milliseconds log_wants_time_in(const session_log& log, milliseconds now);

// Does what is due: says the drops of a window that is over and the lines
// lost, and writes what has been gathered long enough.
void log_what_is_due(session_log& log, milliseconds now);
