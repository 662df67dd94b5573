// The daemon's log: one entry per connection and a few of its own. Under
// the journal each entry is a datagram of fields on the journal's socket,
// so that an operator can filter on the peer, the source, the outcome and
// the priority; on a terminal or a pipe it is a plain line on standard
// error. Entries are gathered for a moment and sent together: at thousands
// of sessions a second, a system call and a wake-up of the journal for each
// entry cost more than the rest of the daemon's work for the session.
// Sending never blocks: what the log does not take stays gathered, an
// entry that finds no room is counted, and the count is logged once the log
// takes entries again. Dropped connections are logged one by one up to a
// rate, and summed up on one line past it.
#pragma once

#include "monotonic_clock.h"
#include "source_address.h"

#include <cstddef>
#include <cstdint>
#include <sys/un.h>
#include <unistd.h>

// Where the journal takes entries of fields, as systemd documents it.
inline constexpr const char* journal_socket_path = "/run/systemd/journal/socket";

// Room for the entries gathered: a few seconds of a busy daemon's lines, to
// ride out a journal that is slow for a moment.
inline constexpr std::size_t log_gathered_capacity = 16384;
inline constexpr int log_entries_capacity = 512;

// As syslog and the journal number them.
enum class log_priority : std::uint8_t {
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
};

// How entries are written.
enum class log_form : std::uint8_t {
    // "guichetd: " and the text: a terminal, a pipe, a supervisor's log.
    plain_line,
    // The journal's stream, without its socket: "<N>" and the text, which
    // the stream reads as the priority; it names the program itself.
    priority_line,
    // One datagram of fields per entry on the journal's socket.
    journal_fields,
};

struct session_log {
    log_form form = log_form::plain_line;
    // The journal's socket (non-blocking, connected to journal_address), or
    // standard error.
    int fd = STDERR_FILENO;
    sockaddr_un journal_address = {};
    // Standard error is a socket: it can be written without waiting.
    bool to_socket = false;
    // Whole entries not yet written, in order, and the size of each; the
    // log may have taken the start of the first already.
    char gathered[log_gathered_capacity] = {};
    std::size_t gathered_size = 0;
    std::uint16_t entry_sizes[log_entries_capacity] = {};
    int entry_count = 0;
    // When what is gathered is to be written, at the latest.
    milliseconds write_due = 0;
    // Entries that found no room, not yet told; and all those lost so far.
    unsigned long lines_lost = 0;
    unsigned long long lines_lost_in_all = 0;
    // Dropped connections: the window of the rate, the lines logged in it,
    // and those only counted.
    milliseconds drop_window_start = 0;
    int drop_lines_in_window = 0;
    unsigned long drops_unlogged = 0;
};

// Looks at what standard error is. Under the journal (JOURNAL_STREAM names
// standard error), entries go to the journal's socket; when it cannot be
// reached, they go to standard error with their priority, which the log
// says once. The daemon gives no socket: the tests give one of their own.
session_log open_session_log(const char* journal_socket = journal_socket_path);

// Closes the journal's socket, if the log has one; what is gathered is lost.
void close_session_log(session_log& log);

// "s" when a count of things is not one: "1 live session", "2 live sessions".
inline const char* plural_ending(unsigned long count)
{
    return count == 1 ? "" : "s";
}

// One line of the daemon's own.
void log_line(session_log& log, log_priority priority, const char* text);

// The daemon's last line, with what is still due before it: as it is about
// to exit, it may wait a moment for a log that takes lines again.
void log_last_line(session_log& log, log_priority priority, const char* text,
                   milliseconds patience);

// What one connection's line says: who, what came of it and how long it
// took. Never anything the peer typed.
struct connection_line {
    peer_address peer;
    // The key of its address level: the source that its budgets count.
    network_key source;
    // A fixed word, for filters: "granted", "refused", "dropped", ...
    const char* outcome = "";
    // A word or a few, why; nullptr when the outcome says it all.
    const char* reason = nullptr;
    // What the line says came of it, in words: "output lost: Broken pipe".
    const char* told = "";
    milliseconds duration = 0;
};

// The line of one connection (priority info).
void log_connection(session_log& log, const connection_line& line);

// A connection closed without a session: logged, or counted past the rate.
void log_drop(session_log& log, const connection_line& line, milliseconds now);

// How long until the log has something to do by itself (entries gathered
// to write, the sum of a window's drops, lines lost to tell), or -1 when it
// has nothing.
milliseconds log_wants_time_in(const session_log& log, milliseconds now);

// Does what is due: says the drops of a window that is over and the lines
// lost, and writes what has been gathered long enough.
void log_what_is_due(session_log& log, milliseconds now);
