// The serving daemon's live sessions, and the caps that bound them.
#pragma once

#include "daemon_settings.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

// Where a connection comes from. Its address alone tells one source from
// another; an IPv4 address reached through an IPv6 socket is that IPv4
// address.
struct peer_address {
    sa_family_t family = AF_UNSPEC; // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};    // the first 4 for IPv4
    in_port_t port = 0;             // network byte order; for the journal only
};

peer_address peer_of(const sockaddr_storage& address);
bool same_source(const peer_address& left, const peer_address& right);

// "127.0.0.1:41234" or "[::1]:41234".
using peer_text = char[64];
void format_peer(const peer_address& peer, peer_text& text);

struct live_session {
    pid_t pid = 0;
    peer_address peer;
    std::timespec started{};
};

struct session_table {
    live_session sessions[session_table_size];
    int live = 0;
};

enum class admission {
    admitted,
    over_source_cap, // the source already holds max_per_source sessions
    over_total_cap,  // max_sessions are live
    dropped_early,   // between drop_from and max_sessions, by chance
};

// A whole number below bound, each equally likely.
using uniform_draw = std::uint32_t (*)(std::uint32_t bound);

// Whether a new connection from peer gets a session. From drop_from live
// sessions on it is dropped with probability
// (live - drop_from + 1) / (max_sessions - drop_from + 1), which is certain
// at max_sessions.
admission admit(const session_table& table, const peer_address& peer,
                const daemon_settings& settings, uniform_draw draw);

// Records a session that has been started. The caller has admitted it, so
// there is room.
void add_session(session_table& table, pid_t pid, const peer_address& peer,
                 const std::timespec& started);

// Takes the session of pid out of the table into ended. False when no live
// session has that pid.
bool remove_session(session_table& table, pid_t pid, live_session& ended);
