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

peer_address ipv4(const char* address, std::uint16_t port = 4000)
{
    sockaddr_storage storage{};
    auto& socket_address = reinterpret_cast<sockaddr_in&>(storage);
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    inet_pton(AF_INET, address, &socket_address.sin_addr);
    return peer_of(storage);
}

peer_address ipv6(const char* address, std::uint16_t port = 4000)
{
    sockaddr_storage storage{};
    auto& socket_address = reinterpret_cast<sockaddr_in6&>(storage);
    socket_address.sin6_family = AF_INET6;
    socket_address.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &socket_address.sin6_addr);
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
    EXPECT_TRUE(same_source(ipv4("10.0.0.1", 1), ipv4("10.0.0.1", 2)));
    EXPECT_FALSE(same_source(ipv4("10.0.0.1"), ipv4("10.0.0.2")));
    // An IPv4 client reached through an IPv6 socket is the same source.
    EXPECT_TRUE(same_source(ipv6("::ffff:10.0.0.1"), ipv4("10.0.0.1")));
    EXPECT_FALSE(same_source(ipv6("::1"), ipv4("0.0.0.1")));
    EXPECT_TRUE(same_source(ipv6("2001:db8::1", 1), ipv6("2001:db8::1", 9)));
    EXPECT_FALSE(same_source(ipv6("2001:db8::1"), ipv6("2001:db8::2")));
}

TEST(PeerAddress, IsShownWithItsPort)
{
    EXPECT_EQ(shown(ipv4("127.0.0.1", 41234)), "127.0.0.1:41234");
    EXPECT_EQ(shown(ipv6("::1", 41234)), "[::1]:41234");
    EXPECT_EQ(shown(ipv6("::ffff:192.0.2.7", 80)), "192.0.2.7:80");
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
    // The live sessions, one source address each (sources may repeat).
    std::vector<const char*> live_sources;
    const char* newcomer;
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
    session_table table;
    for (const char* source : row.live_sources) {
        add_session(table, 100 + table.live, ipv4(source), {});
    }
    scripted_uniform::values = row.draws;
    scripted_uniform::bounds.clear();
    EXPECT_EQ(admit(table, ipv4(row.newcomer), row.settings, scripted_uniform::draw), row.expected);
    const std::vector<std::uint32_t> expected_bounds =
        row.drawn_below == 0 ? std::vector<std::uint32_t>{}
                             : std::vector<std::uint32_t>{row.drawn_below};
    EXPECT_EQ(scripted_uniform::bounds, expected_bounds);
    EXPECT_TRUE(scripted_uniform::values.empty()) << "a scripted draw was not made";
}

// With drop_from 2 and max_sessions 5, live sessions L from 2 to 4 drop a
// newcomer when a draw below 4 comes out under L - 1: with 1 in 4 at L = 2,
// 3 in 4 at L = 4, and always at 5.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    testing::Values(
        admission_case{"EmptyTable", caps(2, 2, 5), {}, "10.0.0.1", {}, admission::admitted, 0},
        admission_case{"BelowDropFromNeverDraws",
                       caps(2, 2, 5),
                       {"10.0.0.1"},
                       "10.0.0.2",
                       {},
                       admission::admitted,
                       0},
        admission_case{"AtDropFromLowDrawDrops",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.2"},
                       "10.0.0.3",
                       {0},
                       admission::dropped_early,
                       4},
        admission_case{"AtDropFromOtherDrawsAdmit",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.2"},
                       "10.0.0.3",
                       {1},
                       admission::admitted,
                       4},
        admission_case{"NearTheCapMostDrawsDrop",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
                       "10.0.0.5",
                       {2},
                       admission::dropped_early,
                       4},
        admission_case{"NearTheCapTheTopDrawAdmits",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
                       "10.0.0.5",
                       {3},
                       admission::admitted,
                       4},
        admission_case{"AtTheCapAlwaysDrops",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
                       "10.0.0.6",
                       {},
                       admission::over_total_cap,
                       0},
        admission_case{"SourceCapComesBeforeTheDraw",
                       caps(2, 2, 5),
                       {"10.0.0.1", "10.0.0.1"},
                       "10.0.0.1",
                       {},
                       admission::over_source_cap,
                       0},
        admission_case{"OtherSourcesDoNotCount",
                       caps(2, 4, 5),
                       {"10.0.0.1", "10.0.0.2"},
                       "10.0.0.3",
                       {},
                       admission::admitted,
                       0},
        admission_case{"DropFromAtTheCapMeansNoEarlyDrop",
                       caps(5, 5, 5),
                       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
                       "10.0.0.5",
                       {},
                       admission::admitted,
                       0}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(SessionTable, RemovesTheSessionOfAPidAndKeepsTheOthers)
{
    session_table table;
    add_session(table, 11, ipv4("10.0.0.1"), {1, 0});
    add_session(table, 12, ipv4("10.0.0.2"), {2, 0});
    add_session(table, 13, ipv4("10.0.0.3"), {3, 0});
    live_session ended;
    ASSERT_TRUE(remove_session(table, 11, ended));
    EXPECT_EQ(ended.pid, 11);
    EXPECT_TRUE(same_source(ended.peer, ipv4("10.0.0.1")));
    EXPECT_EQ(ended.started.tv_sec, 1);
    EXPECT_FALSE(remove_session(table, 11, ended));
    EXPECT_EQ(table.live, 2);
    ASSERT_TRUE(remove_session(table, 13, ended));
    EXPECT_EQ(ended.started.tv_sec, 3);
    ASSERT_TRUE(remove_session(table, 12, ended));
    EXPECT_EQ(table.live, 0);
}

} // namespace
