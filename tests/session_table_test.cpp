// The daemon's caps: which connection gets a session, which one is closed,
// and what makes two connections come from one source.

#include "session_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The peer of "ADDRESS:PORT" or "[IPV6-ADDRESS]:PORT", as the daemon's
// command line reads it.
peer_address peer(const std::string& text)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    EXPECT_TRUE(parse_listen_address(text.c_str(), storage, length)) << text;
    return peer_of(storage);
}

std::string shown(const peer_address& peer)
{
    peer_text text;
    format_peer(peer, text);
    return text;
}

TEST(PeerAddress, TellsSourcesByAddressAlone)
{
    EXPECT_TRUE(same_source(peer("10.0.0.1:1"), peer("10.0.0.1:2")));
    EXPECT_FALSE(same_source(peer("10.0.0.1:4000"), peer("10.0.0.2:4000")));
    // An IPv4 client reached through an IPv6 socket is the same source.
    EXPECT_TRUE(same_source(peer("[::ffff:10.0.0.1]:4000"), peer("10.0.0.1:4000")));
    EXPECT_FALSE(same_source(peer("[::1]:4000"), peer("0.0.0.1:4000")));
    EXPECT_TRUE(same_source(peer("[2001:db8::1]:1"), peer("[2001:db8::1]:9")));
    EXPECT_FALSE(same_source(peer("[2001:db8::1]:4000"), peer("[2001:db8::2]:4000")));
}

TEST(PeerAddress, IsShownWithItsPort)
{
    EXPECT_EQ(shown(peer("127.0.0.1:41234")), "127.0.0.1:41234");
    EXPECT_EQ(shown(peer("[::1]:41234")), "[::1]:41234");
    EXPECT_EQ(shown(peer("[::ffff:192.0.2.7]:80")), "192.0.2.7:80");
}

// The draws of the early drop come from this script.
struct scripted_uniform {
    static inline std::vector<std::uint32_t> values;
    static inline std::vector<std::uint32_t> bounds;

    static std::uint32_t draw(std::uint32_t bound)
    {
        if (values.empty()) {
            std::fprintf(stderr, "admit drew more than scripted\n");
            std::abort();
        }
        bounds.push_back(bound);
        const std::uint32_t value = values.front();
        values.erase(values.begin());
        return value;
    }
};

daemon_settings caps(int max_per_source, int drop_from, int max_sessions)
{
    daemon_settings settings;
    settings.max_per_source = max_per_source;
    settings.drop_from = drop_from;
    settings.max_sessions = max_sessions;
    return settings;
}

struct admission_case {
    const char* label;
    daemon_settings settings;
    // Live sessions: so many from other addresses, and so many from the
    // newcomer's own.
    int from_others;
    int from_newcomer;
    std::vector<std::uint32_t> draws;
    admission expected;
    // The bound of the one draw made, or 0 for none.
    std::uint32_t drawn_below;
};

void PrintTo(const admission_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class AdmissionTest : public testing::TestWithParam<admission_case> {};

TEST_P(AdmissionTest, AdmitsOrSaysWhichCap)
{
    const auto& row = GetParam();
    const peer_address newcomer = peer("10.0.0.1:4000");
    session_table table;
    for (int index = 0; index < row.from_others; ++index) {
        const std::string other = "10.0.1." + std::to_string(index);
        add_session(table, 100 + table.live, peer(other + ":4000"), {});
    }
    for (int index = 0; index < row.from_newcomer; ++index) {
        add_session(table, 100 + table.live, newcomer, {});
    }
    scripted_uniform::values = row.draws;
    scripted_uniform::bounds.clear();
    EXPECT_EQ(admit(table, newcomer, row.settings, scripted_uniform::draw), row.expected);
    const std::vector<std::uint32_t> expected_bounds =
        row.drawn_below == 0 ? std::vector<std::uint32_t>{}
                             : std::vector<std::uint32_t>{row.drawn_below};
    EXPECT_EQ(scripted_uniform::bounds, expected_bounds);
    EXPECT_TRUE(scripted_uniform::values.empty()) << "a scripted draw was not made";
}

// With drop_from 2 and max_sessions 5, L live sessions from 2 to 4 drop a
// newcomer when a draw below 4 comes out under L - 1: with 1 in 4 at L = 2,
// 3 in 4 at L = 4; and always at L = 5.
const daemon_settings small = caps(2, 2, 5);

INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    testing::Values(
        admission_case{"EmptyTable", small, 0, 0, {}, admission::admitted, 0},
        admission_case{"BelowDropFromNeverDraws", small, 1, 0, {}, admission::admitted, 0},
        // At drop_from: only the lowest draw drops.
        admission_case{"AtDropFromLowDrawDrops", small, 2, 0, {0}, admission::dropped_early, 4},
        admission_case{"AtDropFromOtherDrawsAdmit", small, 2, 0, {1}, admission::admitted, 4},
        // One below the cap: all draws but the top one drop.
        admission_case{"NearTheCapMostDrawsDrop", small, 4, 0, {2}, admission::dropped_early, 4},
        admission_case{"NearTheCapTheTopDrawAdmits", small, 4, 0, {3}, admission::admitted, 4},
        admission_case{"AtTheCapAlwaysDrops", small, 5, 0, {}, admission::over_total_cap, 0},
        // The source cap is judged before any draw, on the newcomer's own
        // address only.
        admission_case{
            "SourceCapComesBeforeTheDraw", small, 0, 2, {}, admission::over_source_cap, 0},
        admission_case{"OtherSourcesDoNotCount", caps(2, 4, 5), 2, 1, {}, admission::admitted, 0},
        admission_case{
            "DropFromAtTheCapMeansNoEarlyDrop", caps(5, 5, 5), 4, 0, {}, admission::admitted, 0}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(SessionTable, RemovesTheSessionOfAPidAndKeepsTheOthers)
{
    session_table table;
    add_session(table, 11, peer("10.0.0.1:4000"), {1, 0});
    add_session(table, 12, peer("10.0.0.2:4000"), {2, 0});
    add_session(table, 13, peer("10.0.0.3:4000"), {3, 0});
    live_session ended;
    ASSERT_TRUE(remove_session(table, 11, ended));
    EXPECT_EQ(ended.pid, 11);
    EXPECT_TRUE(same_source(ended.peer, peer("10.0.0.1:4000")));
    EXPECT_EQ(ended.started.tv_sec, 1);
    EXPECT_FALSE(remove_session(table, 11, ended));
    EXPECT_EQ(table.live, 2);
    ASSERT_TRUE(remove_session(table, 13, ended));
    EXPECT_EQ(ended.started.tv_sec, 3);
    ASSERT_TRUE(remove_session(table, 12, ended));
    EXPECT_EQ(table.live, 0);
}

} // namespace
