// The rate of new sessions per key of each level: a bucket of credit per
// key that fills at a steady rate up to a burst, and that each new session
// spends. The buckets live in a fixed table of recent keys, so that no
// number of sources can make it grow or its lookups slow down. When the set
// of entries where a key belongs is full, an entry that says nothing (its
// bucket full again, no turn-away counted) gives way first, else the one
// seen longest ago. Every connection looks up its key at every level, so a
// network's entry stays fresh while any of its sources connects, however
// many of those sources lose theirs: a source that comes back with a full
// bucket of its own still finds its network's bucket as it left it.
#pragma once

#include "monotonic_clock.h"
#include "source_address.h"

#include <cstdint>

inline constexpr int source_budget_ways = 8;
inline constexpr int source_budget_sets = 2048;

struct source_credit {
    network_key key;
    std::uint8_t level = 0;
    bool in_use = false;
    milliseconds updated = 0;
    // In sixty-thousandths of a session: a rate of N a minute adds N of
    // them every millisecond.
    long long credit = 0;
    // When the bucket is full again, if nothing is spent meanwhile.
    milliseconds full_at = 0;
    // Connections of this key turned away in a row, since its last session.
    int turned_away = 0;
};

struct source_budget {
    source_credit entries[source_budget_sets][source_budget_ways];
    // Chosen at random when the daemon starts, so that nobody can pick
    // addresses that crowd one set.
    std::uint64_t hash_key = 0;
};

struct rate_limit {
    long long per_minute;
    long long burst;
};

// The bucket of a key at a level as of now, filled for the time since it
// was last seen; a key not in the table gets a full one.
source_credit& credit_of(source_budget& budget, int level, const network_key& key, milliseconds now,
                         const rate_limit& limit);

// The buckets of a peer's keys at every level, each one's own: looking up
// one never takes the entry of another.
void credits_of(source_budget& budget, const level_keys& keys, milliseconds now,
                const rate_limit (&limits)[level_count], source_credit* (&credits)[level_count]);

// Whether the bucket holds a whole session.
bool can_start_session(const source_credit& credit);
// Spends one session's credit.
void spend_credit(source_credit& credit, const rate_limit& limit);
