// The penalty box: who is in it, for how long, and what gives way when it
// is full. Whether the kernel then drops their requests is the daemon's
// end-to-end rows' business.

#include "penalty_box.h"

#include "support/sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

using test_support::ipv4_source;

TEST(PenaltyBox, HoldsASourceUntilItsPenaltyEnds)
{
    penalty_box box;
    EXPECT_EQ(next_release(box), 0);
    EXPECT_TRUE(penalise(box, ipv4_source(1), 5000));
    EXPECT_TRUE(penalise(box, ipv4_source(2), 3000));
    EXPECT_FALSE(penalise(box, ipv4_source(1), 6000)) << "one source is in the box once";
    EXPECT_EQ(next_release(box), 3000);
    EXPECT_FALSE(release_served(box, 2999));
    EXPECT_TRUE(release_served(box, 3000));
    EXPECT_FALSE(is_penalised(box, ipv4_source(2)));
    EXPECT_TRUE(is_penalised(box, ipv4_source(1)));
    EXPECT_FALSE(is_penalised(box, ipv4_source(3))) << "never in the box";
    EXPECT_EQ(next_release(box), 6000);
    EXPECT_TRUE(release_served(box, 6000));
    EXPECT_FALSE(is_penalised(box, ipv4_source(1)));
    EXPECT_EQ(next_release(box), 0);
}

TEST(PenaltyBox, WhenFullThePenaltyThatEndsSoonestGivesWay)
{
    penalty_box box;
    for (int index = 0; index < penalty_box_size; ++index) {
        penalise(box, ipv4_source(100 + static_cast<std::uint32_t>(index)), 10'000 + index);
    }
    EXPECT_TRUE(penalise(box, ipv4_source(1), 50'000));
    // The first one, which would have ended soonest, is out.
    EXPECT_EQ(next_release(box), 10'001);
    EXPECT_TRUE(penalise(box, ipv4_source(100), 60'000)) << "it was out, so it comes in anew";
}

// The filter stays within the kernel's bounds whatever the box holds, and
// every jump lands inside it.
TEST(PenaltyBox, TheFilterOfAFullBoxIsWellFormed)
{
    for (const int family : {AF_INET, AF_INET6}) {
        penalty_box box;
        for (int index = 0; index < penalty_box_size; ++index) {
            source_key source;
            source.family = static_cast<sa_family_t>(family);
            source.bytes[0] = static_cast<std::uint8_t>(index);
            penalise(box, source, 1000);
        }
        penalty_filter filter;
        build_penalty_filter(box, 32, 128, filter);
        ASSERT_GT(filter.length, 0);
        ASSERT_LE(filter.length, penalty_filter_capacity);
        for (int pc = 0; pc < filter.length; ++pc) {
            const sock_filter& step = filter.code[pc];
            if (BPF_CLASS(step.code) == BPF_JMP) {
                const long target_true =
                    pc + 1 + (BPF_OP(step.code) == BPF_JA ? static_cast<long>(step.k) : step.jt);
                EXPECT_LT(target_true, filter.length) << pc;
                EXPECT_LT(pc + 1 + step.jf, filter.length) << pc;
            }
        }
        EXPECT_EQ(BPF_CLASS(filter.code[filter.length - 1].code), BPF_RET);
    }
}

} // namespace
