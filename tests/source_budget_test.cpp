// The rate of new sessions per key, with a scripted clock: how the bucket
// fills and empties, and which entries of the table give way.

#include "source_budget.h"

#include "support/sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::ipv4_source;

const network_key ana = ipv4_source(0x0a000001);
const network_key bob = ipv4_source(0x0a000002);

// One step: at a time, a source asks for a session; whether it may start
// one (and then does).
struct step {
    milliseconds at;
    const network_key* source;
    bool starts;
};

struct budget_case {
    const char* label;
    rate_limit limit;
    std::vector<step> steps;
};

void PrintTo(const budget_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class SourceBudgetTest : public testing::TestWithParam<budget_case> {};

TEST_P(SourceBudgetTest, SpendsAndRefillsAsScripted)
{
    const auto& row = GetParam();
    auto budget = std::make_unique<source_budget>();
    for (std::size_t index = 0; index < row.steps.size(); ++index) {
        const step& next = row.steps[index];
        SCOPED_TRACE("step " + std::to_string(index) + " at " + std::to_string(next.at) + " ms");
        source_credit& credit = credit_of(*budget, address_level, *next.source, next.at, row.limit);
        ASSERT_EQ(can_start_session(credit), next.starts);
        if (next.starts) {
            spend_credit(credit, row.limit);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceBudgetTest,
    testing::Values(
        // A new source has its whole burst, and not one more.
        budget_case{"BurstThenDry",
                    {60, 3},
                    {{0, &ana, true}, {0, &ana, true}, {0, &ana, true}, {0, &ana, false}}},
        // 60 a minute: one more every second, not a millisecond before.
        budget_case{"RefillsAtTheRate",
                    {60, 2},
                    {{0, &ana, true},
                     {0, &ana, true},
                     {999, &ana, false},
                     {1000, &ana, true},
                     {1000, &ana, false},
                     {2500, &ana, true},
                     {2999, &ana, false},
                     {3000, &ana, true}}},
        // A long quiet while fills the bucket up to the burst only.
        budget_case{"QuietWhileFillsToTheBurstOnly",
                    {60, 2},
                    {{0, &ana, true},
                     {0, &ana, true},
                     {86'400'000, &ana, true},
                     {86'400'000, &ana, true},
                     {86'400'000, &ana, false}}},
        // One a minute: after the burst, a whole minute for the next.
        budget_case{
            "OneAMinute",
            {1, 1},
            {{0, &ana, true}, {30'000, &ana, false}, {59'999, &ana, false}, {60'000, &ana, true}}},
        // A source over its rate while another is admitted.
        budget_case{"OtherSourcesHaveTheirOwn",
                    {60, 1},
                    {{0, &ana, true},
                     {1, &ana, false},
                     {2, &bob, true},
                     {3, &ana, false},
                     {4, &bob, false}}},
        // Refused asks spend nothing: the source has its session as soon
        // as the rate gives it one.
        budget_case{"RefusalsSpendNothing",
                    {60, 1},
                    {{0, &ana, true}, {100, &ana, false}, {200, &ana, false}, {1000, &ana, true}}}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// When more keys come than the table holds, the ones seen longest ago give
// way: the table stays bounded, and a key that lost its entry comes back
// with a full bucket.
TEST(SourceBudget, TheStalestKeysGiveWayWhenTheTableIsFull)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{1, 1};
    spend_credit(credit_of(*budget, address_level, ana, 0, limit), limit);
    ASSERT_FALSE(can_start_session(credit_of(*budget, address_level, ana, 1, limit)));
    // Far more keys than entries, each seen after ana, each spent dry so
    // that none says nothing.
    constexpr int crowd = source_budget_sets * source_budget_ways * 4;
    for (int index = 0; index < crowd; ++index) {
        source_credit& credit = credit_of(
            *budget, address_level, ipv4_source(0x0b000000U + static_cast<std::uint32_t>(index)),
            2 + index, limit);
        spend_credit(credit, limit);
    }
    EXPECT_TRUE(can_start_session(credit_of(*budget, address_level, ana, crowd + 2, limit)))
        << "ana's entry outlived a crowd four times the table";
    // The newest of the crowd are still remembered, dry.
    const network_key newest = ipv4_source(0x0b000000U + crowd - 1);
    EXPECT_FALSE(can_start_session(credit_of(*budget, address_level, newest, crowd + 3, limit)));
}

// A key seen again keeps its entry, however many others pass through its
// set, as long as it is not the stalest there.
TEST(SourceBudget, ARecentKeyKeepsItsEntry)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{1, 1};
    spend_credit(credit_of(*budget, address_level, ana, 0, limit), limit);
    for (int index = 0; index < 50'000; ++index) {
        spend_credit(credit_of(*budget, address_level,
                               ipv4_source(0x0c000000U + static_cast<std::uint32_t>(index)),
                               1 + index, limit),
                     limit);
        if (index % 64 == 0) {
            ASSERT_FALSE(
                can_start_session(credit_of(*budget, address_level, ana, 1 + index, limit)))
                << "ana was forgotten after " << index << " others";
        }
    }
}

// An entry whose bucket is full again and that counts no turn-away says
// nothing a fresh one would not: it gives way before any that remembers
// something, however stale that one is. A key cycling through fresh
// sources cannot push out what the table knows of those that went over.
TEST(SourceBudget, AnEntryThatSaysNothingGivesWayFirst)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{60, 1};
    // Ana goes dry at 0 and stays dry for a second.
    spend_credit(credit_of(*budget, address_level, ana, 0, limit), limit);
    // At 500 ms, a crowd that spends nothing: each entry full, no turn-away.
    constexpr int crowd = source_budget_sets * source_budget_ways * 4;
    for (int index = 0; index < crowd; ++index) {
        credit_of(*budget, address_level,
                  ipv4_source(0x0d000000U + static_cast<std::uint32_t>(index)), 500, limit);
    }
    EXPECT_FALSE(can_start_session(credit_of(*budget, address_level, ana, 999, limit)))
        << "a crowd that said nothing pushed out ana's empty bucket";
    EXPECT_TRUE(can_start_session(credit_of(*budget, address_level, ana, 1000, limit)));
}

// A turn-away is something to remember, even with a full bucket.
TEST(SourceBudget, ATurnAwayIsRemembered)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{60, 1};
    credit_of(*budget, network_level, ana, 0, limit).turned_away = 5;
    constexpr int crowd = source_budget_sets * source_budget_ways * 4;
    for (int index = 0; index < crowd; ++index) {
        credit_of(*budget, network_level,
                  ipv4_source(0x0e000000U + static_cast<std::uint32_t>(index)), 10, limit);
    }
    EXPECT_EQ(credit_of(*budget, network_level, ana, 20, limit).turned_away, 5);
}

// One key at two levels is two entries, each with its own bucket.
TEST(SourceBudget, EachLevelHasItsOwnBucket)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{1, 1};
    spend_credit(credit_of(*budget, address_level, ana, 0, limit), limit);
    EXPECT_FALSE(can_start_session(credit_of(*budget, address_level, ana, 1, limit)));
    EXPECT_TRUE(can_start_session(credit_of(*budget, network_level, ana, 1, limit)));
}

// The buckets of one peer's levels are three entries, and looking one up
// never takes another's, even when two fall in one full set: each peer here
// is of a block of its own, so all three of its keys are new.
TEST(SourceBudget, APeersLevelsNeverTakeEachOthersEntries)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limits[level_count] = {{1, 1}, {1, 2}, {1, 3}};
    for (std::uint32_t block = 0; block < 200'000; ++block) {
        peer_address peer = test_support::peer_at("2001:db8::1");
        const std::uint32_t network_order = htonl(block);
        std::memcpy(&peer.bytes[2], &network_order, 4);
        const level_keys keys = keys_of(peer, {{32, 24, 16}, {64, 56, 48}});
        source_credit* credits[level_count] = {};
        credits_of(*budget, keys, block, limits, credits);
        for (int level = 0; level < level_count; ++level) {
            ASSERT_EQ(credits[level]->level, level) << block;
            ASSERT_TRUE(same_network(credits[level]->key, keys.at[level])) << block;
        }
        // Spent, they remember something: a fresh entry beside them is the
        // one a careless lookup would take.
        for (int level = 0; level < level_count; ++level) {
            spend_credit(*credits[level], limits[level]);
        }
    }
}

} // namespace
