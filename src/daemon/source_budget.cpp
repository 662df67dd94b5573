#include "source_budget.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr long long one_session = 60'000;

std::uint64_t hash_of(const source_key& source, std::uint64_t key)
{
    std::uint64_t words[2];
    std::memcpy(words, source.bytes, sizeof words);
    std::uint64_t hash = key ^ source.family;
    for (const std::uint64_t word : words) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29;
    }
    return hash;
}

long long full_bucket(const rate_limit& limit)
{
    return static_cast<long long>(limit.burst) * one_session;
}

} // namespace

// cppcheck-suppress constParameter ; the entry returned is written to
source_credit& credit_of(source_budget& budget, const source_key& source, milliseconds now,
                         const rate_limit& limit)
{
    // cppcheck-suppress constVariablePointer
    source_credit* set = budget.entries[hash_of(source, budget.hash_key) % source_budget_sets];
    source_credit* stalest = set;
    for (int way = 0; way < source_budget_ways; ++way) {
        source_credit& entry = set[way];
        if (entry.in_use && same_source(entry.source, source)) {
            const milliseconds elapsed = std::max<milliseconds>(0, now - entry.updated);
            // Capped before the product, which could otherwise overflow
            // after a long quiet while.
            const long long refill =
                std::min<long long>(elapsed, full_bucket(limit)) * limit.per_minute;
            entry.credit = std::min(full_bucket(limit), entry.credit + refill);
            entry.updated = now;
            return entry;
        }
        if (!entry.in_use || (stalest->in_use && entry.updated < stalest->updated)) {
            stalest = &entry;
        }
    }
    *stalest = source_credit{source, true, now, full_bucket(limit), 0};
    return *stalest;
}

bool can_start_session(const source_credit& credit)
{
    return credit.credit >= one_session;
}

void spend_session(source_credit& credit)
{
    credit.credit -= one_session;
    credit.turned_away = 0;
}
