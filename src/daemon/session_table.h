// The serving daemon's live sessions, and the caps that bound them.
#pragma once

#include "daemon_settings.h"
#include "monotonic_clock.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

// Where a connection comes from. An IPv4 address reached through an IPv6
// socket is that IPv4 address.
struct peer_address {
    sa_family_t family = AF_UNSPEC; // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};    // the first 4 for IPv4
    in_port_t port = 0;             // network byte order; for the log only
};

peer_address peer_of(const sockaddr_storage& address);

// "127.0.0.1:41234" or "[::1]:41234".
using peer_text = char[64];
void format_peer(const peer_address& peer, peer_text& text);

// A source: the peer's address cut to the prefix of its family, so that
// one subscriber's IPv6 allocation, which a single host can fill with
// addresses, counts once. The caps and the rate count sources.
struct source_key {
    sa_family_t family = AF_UNSPEC;
    std::uint8_t bytes[16] = {};
};
source_key source_of(const peer_address& peer, int ipv4_prefix, int ipv6_prefix);
bool same_source(const source_key& left, const source_key& right);

struct live_session {
    pid_t pid = 0;
    peer_address peer;
    source_key source;
    milliseconds started = 0;
    // The daemon's own descriptor of the connection, through which it sees
    // whether the client is silent; -1 when it has none.
    int connection = -1;
    // Told to end so that a new connection may have its place.
    bool giving_way = false;
};

// Room for the most sessions the daemon can be told to hold, and for as
// many more that are giving way and not yet reaped.
inline constexpr int session_table_capacity = 2 * session_table_size;

struct session_table {
    live_session sessions[session_table_capacity];
    // Entries in use, and those of them giving way, which no cap counts.
    int entries = 0;
    int giving_way = 0;
};

// The sessions that the caps count.
int live_sessions(const session_table& table);

enum class admission {
    admitted,
    over_source_cap, // the source already holds max_per_source sessions
    over_total_cap,  // max_sessions are live
    dropped_early,   // between drop_from and max_sessions, by chance
    source_waiting,  // under pressure, the source has a session waiting on it
};

// A whole number below bound, each equally likely.
using uniform_draw = std::uint32_t (*)(std::uint32_t bound);

// How many of the sessions that the caps count are over but for the exit
// of their process.
using finished_count = int (*)(const session_table& table);

// Whether a new connection from source gets a session. The source cap
// comes first; from drop_from live sessions on a connection is dropped
// with probability (live - drop_from + 1) / (max_sessions - drop_from + 1),
// which is certain at max_sessions. Finished sessions count toward the
// total cap, which bounds the processes, but not toward the early drop,
// which is about the work at hand: under load a client's next connection
// often comes before the process of its last session is gone. They are
// counted only when the draw would drop the connection.
admission admit(const session_table& table, const source_key& source,
                const daemon_settings& settings, uniform_draw draw, finished_count finished);

// What the kernel says: the sessions whose connection is closed both ways,
// by the session once its verdict was given and by its client, or reset.
int finished_sessions(const session_table& table);

// How long, in milliseconds, the client of a connection has sent nothing
// since the session last wrote to it; -1 when it has sent something since.
using silence_probe = milliseconds (*)(int connection);

// The session whose client has been silent the longest, beyond grace,
// among those not giving way already, to make room for a newcomer from
// source; no_silent_session when there is none, or when the table has no
// room for the newcomer beside a session giving way; own_session_silent
// when the source has a silent session of its own. A source that has a silent session
// of its own gets no room: it is waited for already, and clients that hold
// sessions without a word could otherwise push each other out for ever,
// and everybody else with them.
inline constexpr int no_silent_session = -1;
inline constexpr int own_session_silent = -2;
int longest_silent(const session_table& table, const source_key& source, milliseconds grace,
                   silence_probe probe);

// Whether one of source's sessions has waited longer than that for its
// client to speak.
bool has_silent_session(const session_table& table, const source_key& source,
                        milliseconds longer_than, silence_probe probe);

// What the kernel says of a TCP connection.
milliseconds tcp_silence(int connection);

// Records a session that has been started. The caller has admitted it, so
// there is room.
void add_session(session_table& table, const live_session& session);

// Marks a session as giving way: the caps count it no more.
void mark_giving_way(session_table& table, int index);

// Takes the session of pid out of the table into ended. False when no
// session has that pid.
bool remove_session(session_table& table, pid_t pid, live_session& ended);
