// The rate of new sessions per source, with a scripted clock: how the
// bucket fills and empties, and how the table of sources gives way.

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

const source_key ana = ipv4_source(0x0a000001);
const source_key bob = ipv4_source(0x0a000002);

// One step: at a time, a source asks for a session; whether it may start
// one (and then does).
struct step {
    milliseconds at;
    const source_key* source;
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
        source_credit& credit = credit_of(*budget, *next.source, next.at, row.limit);
        ASSERT_EQ(can_start_session(credit), next.starts);
        if (next.starts) {
            spend_session(credit);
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

// When more sources come than the table holds, the ones seen longest ago
// give way: the table stays bounded, and a source that lost its entry
// comes back with a full bucket.
TEST(SourceBudget, TheStalestSourcesGiveWayWhenTheTableIsFull)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{1, 1};
    spend_session(credit_of(*budget, ana, 0, limit));
    ASSERT_FALSE(can_start_session(credit_of(*budget, ana, 1, limit)));
    // Far more sources than entries, each seen after ana.
    constexpr int crowd = source_budget_sets * source_budget_ways * 4;
    for (int index = 0; index < crowd; ++index) {
        spend_session(credit_of(*budget,
                                ipv4_source(0x0b000000U + static_cast<std::uint32_t>(index)),
                                2 + index, limit));
    }
    EXPECT_TRUE(can_start_session(credit_of(*budget, ana, crowd + 2, limit)))
        << "ana's entry outlived a crowd four times the table";
    // The newest of the crowd are still remembered, dry.
    const source_key newest = ipv4_source(0x0b000000U + crowd - 1);
    EXPECT_FALSE(can_start_session(credit_of(*budget, newest, crowd + 3, limit)));
}

// A source seen again keeps its entry, however many others pass through
// its set, as long as it is not the stalest there.
TEST(SourceBudget, ARecentSourceKeepsItsEntry)
{
    auto budget = std::make_unique<source_budget>();
    const rate_limit limit{1, 1};
    spend_session(credit_of(*budget, ana, 0, limit));
    for (int index = 0; index < 50'000; ++index) {
        credit_of(*budget, ipv4_source(0x0c000000U + static_cast<std::uint32_t>(index)), 1 + index,
                  limit);
        if (index % 64 == 0) {
            ASSERT_FALSE(can_start_session(credit_of(*budget, ana, 1 + index, limit)))
                << "ana was forgotten after " << index << " others";
        }
    }
}

} // namespace
