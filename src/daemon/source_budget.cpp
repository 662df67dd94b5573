/*
 * Keeps a bucket of credit per key and level in a set-associative table: a key hashes to one set
 * of eight entries, is refilled there for the time since it was last seen, and is charged one
 * session's worth of credit when a session starts. Callers look buckets up, test them with
 * can_start_session, then call spend_credit, which also records when the bucket will be full
 * again, for the eviction ranking.
 */
#include "source_budget.h"

#include <algorithm>
#include <cstring>

namespace {

// A minute in milliseconds, and so one session in credit units.
constexpr long long one_session = 60'000;

std::uint64_t hash_of(int level, const network_key& key, std::uint64_t hash_key)
{
    std::uint64_t words[2];
    std::memcpy(words, key.bytes, sizeof words);
    std::uint64_t hash = hash_key ^ (static_cast<std::uint64_t>(key.family) << 16U) ^
                         (static_cast<std::uint64_t>(key.prefix) << 8U) ^
                         static_cast<std::uint64_t>(level);
    for (const std::uint64_t word : words) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29U;
    }
    return hash;
}

long long full_bucket(const rate_limit& limit)
{
    return limit.burst * one_session;
}

void note_when_full(source_credit& entry, const rate_limit& limit)
{
    const long long missing = full_bucket(limit) - entry.credit;
    // Rounds up: with per_minute 6 and burst 3, one spend from a full 180000 leaves 60000 missing,
    // full again 10000 ms later.
    entry.full_at = entry.updated + (missing + limit.per_minute - 1) / limit.per_minute;
}

// An entry that a fresh one would stand for exactly.
bool says_nothing(const source_credit& entry, milliseconds now)
{
    return entry.full_at <= now && entry.turned_away == 0;
}

// The entry of a key, or the one it takes; never one of those kept.
source_credit& entry_of(source_budget& budget, int level, const network_key& key, milliseconds now,
                        const rate_limit& limit, const source_credit* const (&kept)[level_count])
{
    // cppcheck-suppress constVariablePointer
    source_credit* set = budget.entries[hash_of(level, key, budget.hash_key) % source_budget_sets];
    source_credit* chosen = set;
    for (int way = 0; way < source_budget_ways; ++way) {
        source_credit& entry = set[way];
        if (entry.in_use && entry.level == level && same_network(entry.key, key)) {
            // A clock that reads earlier than the entry's last update refills nothing.
            const milliseconds elapsed = std::max<milliseconds>(0, now - entry.updated);
            // Capped before the product, which could otherwise overflow
            // after a long quiet while: no longer than the bucket takes to fill.
            const long long filling_time = full_bucket(limit) / limit.per_minute + 1;
            // With per_minute 6 and burst 3, elapsed is capped at 30001 ms, however long the
            // silence.
            const long long refill = std::min<long long>(elapsed, filling_time) * limit.per_minute;
            entry.credit = std::min(full_bucket(limit), entry.credit + refill);
            entry.updated = now;
            return entry;
        }
        // Free first, then one that says nothing, then the stalest.
        const auto rank = [now, &kept](const source_credit& candidate) {
            // Entries already handed out for other levels rank last, so their pointers keep their
            // keys; with eight ways and at most three kept, a lower rank always exists.
            for (const source_credit* other : kept) {
                if (other == &candidate) {
                    return 3;
                }
            }
            return !candidate.in_use ? 0 : says_nothing(candidate, now) ? 1 : 2;
        };
        // Ties go to the entry updated longest ago.
        if (rank(entry) < rank(*chosen) ||
            (rank(entry) == rank(*chosen) && entry.updated < chosen->updated)) {
            chosen = &entry;
        }
    }
    *chosen =
        source_credit{key, static_cast<std::uint8_t>(level), true, now, full_bucket(limit), now, 0};
    // A new key starts with a full bucket, full_at of now and no turn-aways.
    return *chosen;
}

} // namespace

// cppcheck-suppress constParameter ; the entry returned is written to
source_credit& credit_of(source_budget& budget, int level, const network_key& key, milliseconds now,
                         const rate_limit& limit)
{
    // A single lookup protects no entry.
    const source_credit* const none[level_count] = {};
    return entry_of(budget, level, key, now, limit, none);
}

void credits_of(source_budget& budget, const level_keys& keys, milliseconds now,
                const rate_limit (&limits)[level_count], source_credit* (&credits)[level_count])
{
    const source_credit* kept[level_count] = {};
    for (int level = 0; level < level_count; ++level) {
        credits[level] = &entry_of(budget, level, keys.at[level], now, limits[level], kept);
        // Protecting each entry found keeps a later level's lookup in the same set from evicting
        // it and leaving an earlier pointer on another key's bucket.
        kept[level] = credits[level];
    }
}

bool can_start_session(const source_credit& credit)
{
    // Needs 60000 units, one whole session; a partly filled bucket refuses.
    return credit.credit >= one_session;
}

void spend_credit(source_credit& credit, const rate_limit& limit)
{
    credit.credit -= one_session;
    // full_at is recomputed from the lowered credit and the time of the lookup that refilled it.
    note_when_full(credit, limit);
}
