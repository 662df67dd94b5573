// The serving daemon's sessions, and how many live sessions each key of
// each level holds, kept exact as sessions start, linger and end, so that
// admission never has to count them one by one.
#pragma once

#include "daemon_settings.h"
#include "monotonic_clock.h"
#include "source_address.h"

#include <cstdint>
#include <sys/types.h>

enum class session_state : std::uint8_t {
    // At work, or waiting for its client: counts at every level.
    live,
    // Its verdict is written and it only ends its connection: counts
    // toward the processes, against no share or cap.
    lingering,
    // Told to end so that a newcomer may have its place.
    giving_way,
    // Ended by the daemon, still running well past its deadline: it held
    // its own alarm off.
    overdue,
};

// Why a session gave way, for its log line.
inline constexpr int gave_way_among_equals = -1;

struct live_session {
    pid_t pid = 0;
    peer_address peer;
    level_keys keys;
    milliseconds started = 0;
    // The daemon's own descriptor of the connection, through which it sees
    // whether the session has ended its side; -1 when it has none. Set by
    // whoever records the session: with no initial value of its own, a
    // table of sessions starts as zeros, which the daemon's binary does not
    // have to carry.
    int connection;
    session_state state = session_state::live;
    // For a session giving way: the level at which the newcomer's group was
    // smaller, or gave_way_among_equals.
    std::int8_t gave_way_to = 0;
};

// Room for the most sessions the daemon can be told to hold, and a quarter
// more that linger or give way and are not yet reaped.
inline constexpr int session_table_capacity = session_table_size + session_table_size / 4;

// The live sessions of one key at one level; free while live is 0.
struct level_tally {
    network_key key;
    std::uint8_t level = 0;
    int live = 0;
};

// Open addressing, linear probing: at most session_table_size live
// sessions, each at every level, fill three eighths of it at worst.
inline constexpr int level_count_slots = 32768;
static_assert(level_count_slots >= 2 * session_table_size * level_count);
static_assert((level_count_slots & (level_count_slots - 1)) == 0);

struct session_table {
    live_session sessions[session_table_capacity];
    // Entries in use, and how many of them are live.
    int entries = 0;
    int live = 0;
    level_tally counts[level_count_slots];
    // Chosen at random when the daemon starts, so that nobody can pick
    // addresses that crowd one stretch of the counts.
    std::uint64_t hash_key = 0;
};

// The sessions that the caps and shares count.
int live_sessions(const session_table& table);

// The live sessions of a key at a level.
int live_at(const session_table& table, int level, const network_key& key);

// The slot of the counts where the search for a key starts: for the rows
// that check the counts where their runs wrap around the end.
int level_count_home(const session_table& table, int level, const network_key& key);

// Records a session that has been started, live. The caller has admitted
// it, so there is room.
void add_session(session_table& table, const live_session& session);

// A live session stops counting: it gives way (to a newcomer whose group
// was smaller at that level, or gave_way_among_equals), or lingers.
void mark_giving_way(session_table& table, int index, int level);
void mark_lingering(session_table& table, int index);

// Marks every session started before then that is not ending already as
// overdue, and hands its pid to end; says how many.
int mark_overdue_sessions(session_table& table, milliseconds started_before, void (*end)(pid_t));

// Takes the session of pid out of the table into ended. False when no
// session has that pid.
bool remove_session(session_table& table, pid_t pid, live_session& ended);

// Whether the session holding this connection has ended its side of it.
using session_end_probe = bool (*)(int connection);

// Marks every live session that the probe finds ended as lingering; says
// how many.
int mark_ended_sessions(session_table& table, session_end_probe probe);

// What the kernel says: the session's side of the TCP connection has sent
// its FIN (or the connection is over).
bool tcp_session_ended(int connection);
