// The rate of new sessions per source: a bucket of credit per source that
// fills at a steady rate up to a burst, and that each new session spends.
// The buckets live in a fixed table of recent sources; when the set of
// entries where a source belongs is full, the one seen longest ago gives
// way, so that no number of sources can make the table grow or its lookups
// slow down. A source that lost its entry comes back with a full bucket:
// forgetting can only ever be generous.
#pragma once

#include "monotonic_clock.h"
#include "session_table.h"

#include <cstdint>

inline constexpr int source_budget_ways = 8;
inline constexpr int source_budget_sets = 512;

struct source_credit {
    source_key source;
    bool in_use = false;
    milliseconds updated = 0;
    // In sixty-thousandths of a session: a rate of N a minute adds N of
    // them every millisecond.
    long long credit = 0;
    // Connections turned away over the rate since the source's last session.
    int turned_away = 0;
};

struct source_budget {
    source_credit entries[source_budget_sets][source_budget_ways];
    // Chosen at random when the daemon starts, so that nobody can pick
    // addresses that crowd one set.
    std::uint64_t hash_key = 0;
};

struct rate_limit {
    int per_minute;
    int burst;
};

// The bucket of source as of now, filled for the time since it was last
// seen; a source not in the table gets a full one.
source_credit& credit_of(source_budget& budget, const source_key& source, milliseconds now,
                         const rate_limit& limit);

// Whether the bucket holds a whole session, and spending one.
bool can_start_session(const source_credit& credit);
void spend_session(source_credit& credit);
