// Whether a new connection gets a session, and what that costs whom: the
// whole decision, as a function of the sessions, the budgets, the penalty
// box, the settings and the clock. It keeps its own books (credit spent,
// turn-aways counted, sessions found lingering); what touches the world
// (closing, forking, killing, boxing, logging) it leaves to the daemon, as
// actions in its verdict.
//
// The order: a connection from a network in the penalty box is refused
// quietly. Then its key at every level must have the rate for a new
// session; a connection that its client has already closed or reset spends
// it and gets nothing. Then its key at every level must be under that
// level's cap of live sessions. Under pressure (from --drop-from live
// sessions on) the fair share decides: the biggest holder is found from the
// widest level down (the block holding the most live sessions, in it the
// network holding the most, in it the address holding the most); a newcomer
// whose group holds at least 2 fewer at the widest level where the two
// differ is let in, and at the total cap takes the place of the biggest
// holder's oldest session past a minimum age. Others face the random early
// drop below the cap; at the cap, a newcomer one short of the biggest
// holder takes its oldest session's place (equals take turns, slowly), and
// anyone else is refused.
//
// Behind a trusted load balancer, the newcomer's address is its PROXY
// header's, at every step.
#pragma once

#include "daemon_settings.h"
#include "monotonic_clock.h"
#include "penalty_box.h"
#include "session_table.h"
#include "source_address.h"
#include "source_budget.h"

#include <cstdint>

// Connections of one key turned away in a row for its own doing (over a
// rate or a cap) that put it in the penalty box: far more than a person or
// a script that retries makes.
inline constexpr int turned_away_before_penalty = 64;
// The youngest a session may be and still give way to a newcomer: younger,
// it has hardly been given its first prompt.
inline constexpr milliseconds give_way_minimum_age = 2000;
// How long the sessions' lingering marks hold before the kernel is asked
// again, under pressure only.
inline constexpr milliseconds lingering_look_interval = 100;

// The most session processes at once, live or not: a quarter more than
// max_sessions, for those that linger (two seconds at most) or give way.
// What a session costs is measured in guichetd(8); the unit's limits
// follow from this bound.
int process_bound(const daemon_settings& settings);

// What the policy asks of the world, injected so that its rows can script it.
struct admission_tools {
    // A whole number below bound, each equally likely.
    std::uint32_t (*draw)(std::uint32_t bound);
    // Whether the client of this connection has already closed or reset it.
    bool (*client_gone)(int connection);
    // Whether the session of this connection has ended its side of it.
    session_end_probe session_ended;
    // Reads the ends of the sessions that have exited, and takes them out
    // of the table; says how many. Context is the daemon's.
    int (*reap)(void* context);
    void* reap_context;
};

// What the policy judges and keeps.
struct admission_room {
    session_table& table;
    source_budget& budget;
    penalty_box& box;
    const daemon_settings& settings;
    // When the lingering marks were last brought up to date.
    milliseconds& lingering_looked_at;
};

struct newcomer {
    peer_address peer;
    level_keys keys;
    int connection = -1;
};

enum class refusal : std::uint8_t {
    none,
    boxed,          // its network is in the penalty box: refused quietly
    over_rate,      // over the rate of its key at level
    client_gone,    // its client closed or reset it before the session
    over_cap,       // its key at level holds the cap of live sessions
    over_total_cap, // max_sessions are live, and no place is to be had
    dropped_early,  // between drop_from and max_sessions, by chance
    no_room,        // every process the daemon may have is taken
};

struct admission_verdict {
    bool admitted = false;
    refusal reason = refusal::none;
    // The level of a rate or a cap, and the newcomer's key there; -1 else.
    int level = -1;
    network_key key;
    // The session (an index in the table) to end for the newcomer, or -1;
    // the level at which the newcomer's group was smaller, or
    // gave_way_among_equals.
    int give_way = -1;
    int give_way_level = gave_way_among_equals;
    // A network to put in the penalty box now, and the level it is of.
    bool box = false;
    network_key to_box;
    int box_level = -1;
    // The refusal counted toward the key's next penalty.
    bool counts = false;
};

admission_verdict judge_connection(const admission_room& room, const newcomer& arrival,
                                   milliseconds now, const admission_tools& tools);

// The factor of the allowances for a key: the largest among those that
// hold it or that it holds, 1 when none does.
int allowance_factor(const daemon_settings& settings, const network_key& key);

// Whether the peer is a load balancer of --proxy-protocol-from: its
// connections are judged by the address of their PROXY header, never by
// its own, save those it makes itself or cannot tell of.
bool from_trusted_proxy(const daemon_settings& settings, const peer_address& peer);

// Whether a network holds a trusted load balancer, or lies inside the
// range of one. Such a network never goes in the penalty box, whatever its
// keys do: the box would drop the load balancer's own connections, and
// every client's behind it with them. It is held to its rates and caps all
// the same.
bool holds_trusted_proxy(const daemon_settings& settings, const network_key& network);

// The biggest holder of live sessions, found from the widest level down;
// found is false when nobody holds a live session.
struct biggest_holder {
    bool found = false;
    network_key keys[level_count];
    int live[level_count] = {};
    // Its oldest live session past the minimum age, or -1.
    int oldest = -1;
};
biggest_holder find_biggest_holder(const session_table& table, milliseconds now);
