// The daemon's caps: which connection gets a session, which one is closed,
// what makes two connections come from one source, and which session gives
// way under pressure.

#include "session_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

const daemon_settings defaults;

source_key source(const std::string& text, int ipv4_prefix = defaults.ipv4_prefix,
                  int ipv6_prefix = defaults.ipv6_prefix)
{
    return source_of(peer(text), ipv4_prefix, ipv6_prefix);
}

std::string shown(const peer_address& address)
{
    peer_text text;
    format_peer(address, text);
    return text;
}

struct grouping_case {
    const char* label;
    const char* left;
    const char* right;
    int ipv4_prefix;
    int ipv6_prefix;
    bool same;
};

void PrintTo(const grouping_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class SourceGroupingTest : public testing::TestWithParam<grouping_case> {};

TEST_P(SourceGroupingTest, CountsAddressesOfOnePrefixAsOneSource)
{
    const auto& row = GetParam();
    const source_key one = source(row.left, row.ipv4_prefix, row.ipv6_prefix);
    const source_key other = source(row.right, row.ipv4_prefix, row.ipv6_prefix);
    // Both ways round.
    EXPECT_EQ(same_source(one, other), row.same);
    EXPECT_EQ(same_source(other, one), row.same);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceGroupingTest,
    testing::Values(
        grouping_case{"PortsDoNotCount", "10.0.0.1:1", "10.0.0.1:2", 32, 64, true},
        grouping_case{"Ipv4AddressesDifferAtSlash32", "10.0.0.1:1", "10.0.0.2:1", 32, 64, false},
        grouping_case{"Ipv4Slash24GroupsTheLastByte", "10.0.0.1:1", "10.0.0.254:1", 24, 64, true},
        grouping_case{"Ipv4Slash24KeepsTheNextApart", "10.0.0.1:1", "10.0.1.1:1", 24, 64, false},
        grouping_case{"Ipv4Slash20CutsInsideAByte", "10.0.15.1:1", "10.0.0.1:1", 20, 64, true},
        grouping_case{"Ipv4Slash20KeepsTheNextApart", "10.0.16.1:1", "10.0.0.1:1", 20, 64, false},
        grouping_case{"Ipv6Slash64GroupsASubscriber", "[2001:db8:1:2::1]:1",
                      "[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", 32, 64, true},
        grouping_case{"Ipv6Slash64KeepsTheNextApart", "[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1",
                      32, 64, false},
        grouping_case{"Ipv6Slash128IsOneAddress", "[2001:db8::1]:1", "[2001:db8::2]:1", 32, 128,
                      false},
        grouping_case{"Ipv6Slash48", "[2001:db8:1:2::1]:1", "[2001:db8:1:ff::1]:1", 32, 48, true},
        grouping_case{"MappedIpv4IsItsIpv4Address", "[::ffff:10.0.0.1]:4000", "10.0.0.1:4000", 32,
                      64, true},
        grouping_case{"MappedIpv4TakesTheIpv4Prefix", "[::ffff:10.0.0.1]:4000", "10.0.0.9:1", 24,
                      64, true},
        // Same leading bytes, other family: never one source.
        grouping_case{"Ipv6WithIpv4BytesIsNotIpv4", "[a00:1::]:1", "10.0.0.1:1", 32, 64, false},
        grouping_case{"LoopbackSixIsNotIpv4", "[::1]:4000", "0.0.0.1:4000", 32, 128, false}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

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

live_session session_of(pid_t pid, const std::string& address, int connection = -1)
{
    return {pid, peer(address), source(address), pid, connection, false};
}

struct admission_case {
    const char* label;
    daemon_settings settings;
    // Live sessions: so many from other addresses, and so many from the
    // newcomer's own; and so many more giving way, which count for nothing.
    int from_others;
    int from_newcomer;
    std::vector<std::uint32_t> draws;
    admission expected;
    // The bound of the one draw made, or 0 for none.
    std::uint32_t drawn_below;
    int giving_way = 0;
    // Of the live sessions, so many are finished but for their exit.
    int finished = 0;
};

// How many sessions are finished, as the kernel would say.
struct scripted_finish {
    static inline int finished = 0;

    static int count(const session_table& /*table*/) { return finished; }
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
    for (int index = 0; index < row.from_others; ++index) {
        add_session(table,
                    session_of(100 + table.entries, "10.0.1." + std::to_string(index) + ":1"));
    }
    for (int index = 0; index < row.from_newcomer; ++index) {
        add_session(table,
                    session_of(100 + table.entries, "10.0.0.1:" + std::to_string(index + 1)));
    }
    for (int index = 0; index < row.giving_way; ++index) {
        add_session(table, session_of(100 + table.entries, "10.0.0.1:9"));
        mark_giving_way(table, table.entries - 1);
    }
    scripted_uniform::values = row.draws;
    scripted_uniform::bounds.clear();
    scripted_finish::finished = row.finished;
    EXPECT_EQ(admit(table, source("10.0.0.1:4000"), row.settings, scripted_uniform::draw,
                    scripted_finish::count),
              row.expected);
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
        // source only.
        admission_case{
            "SourceCapComesBeforeTheDraw", small, 0, 2, {}, admission::over_source_cap, 0},
        admission_case{"OtherSourcesDoNotCount", caps(2, 4, 5), 2, 1, {}, admission::admitted, 0},
        admission_case{
            "DropFromAtTheCapMeansNoEarlyDrop", caps(5, 5, 5), 4, 0, {}, admission::admitted, 0},
        // A source cap equal to the total cap is a cap like any other.
        admission_case{
            "SourceCapEqualToTheTotal", caps(8, 2, 8), 0, 7, {6}, admission::admitted, 7},
        // Sessions giving way count neither in all nor for their source.
        admission_case{"GivingWayCountsForNothing", small, 1, 0, {}, admission::admitted, 0, 4},
        // Finished sessions do not count toward the early drop...
        admission_case{
            "AtDropFromFinishedDoNotCount", small, 2, 0, {0}, admission::admitted, 4, 0, 1},
        admission_case{
            "NearTheCapFinishedLowerTheOdds", small, 4, 0, {2}, admission::admitted, 4, 0, 1},
        admission_case{
            "FinishedOnlyLowerTheOdds", small, 4, 0, {1}, admission::dropped_early, 4, 0, 1},
        // They still count toward the total cap.
        admission_case{
            "AtTheCapFinishedCountStill", small, 5, 0, {}, admission::over_total_cap, 0, 0, 3}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// How silent each connection's client has been, as the kernel would say.
struct scripted_silence {
    static inline std::map<int, milliseconds> of_connection;

    static milliseconds probe(int connection) { return of_connection.at(connection); }
};

TEST(SilentSession, TheLongestSilentBeyondTheGraceGivesWay)
{
    session_table table;
    add_session(table, session_of(11, "10.0.0.1:1", 21));
    add_session(table, session_of(12, "10.0.0.2:1", 22));
    add_session(table, session_of(13, "10.0.0.3:1", 23));
    add_session(table, session_of(14, "10.0.0.4:1", -1));
    const source_key newcomer = source("10.0.0.9:1");
    // Talking (-1), silent within the grace, silent beyond it.
    scripted_silence::of_connection = {{21, -1}, {22, 2999}, {23, 3001}};
    EXPECT_EQ(longest_silent(table, newcomer, 3000, scripted_silence::probe), 2);
    scripted_silence::of_connection = {{21, 9000}, {22, 2999}, {23, 3001}};
    EXPECT_EQ(longest_silent(table, newcomer, 3000, scripted_silence::probe), 0);
    // A session already giving way is not chosen twice.
    mark_giving_way(table, 0);
    EXPECT_EQ(longest_silent(table, newcomer, 3000, scripted_silence::probe), 2);
    EXPECT_EQ(live_sessions(table), 3);
    scripted_silence::of_connection = {{21, 9000}, {22, 100}, {23, 3000}};
    EXPECT_EQ(longest_silent(table, newcomer, 3000, scripted_silence::probe), no_silent_session);
}

// A source that holds a silent session of its own, even one within the
// grace, makes no room: holders cannot push each other out.
TEST(SilentSession, ASourceWithASilentSessionOfItsOwnGetsNoRoom)
{
    session_table table;
    add_session(table, session_of(11, "10.0.0.1:1", 21));
    add_session(table, session_of(12, "10.0.0.2:1", 22));
    scripted_silence::of_connection = {{21, 9000}, {22, 10}};
    EXPECT_EQ(longest_silent(table, source("10.0.0.2:7"), 3000, scripted_silence::probe),
              own_session_silent);
    EXPECT_TRUE(has_silent_session(table, source("10.0.0.2:7"), 5, scripted_silence::probe));
    EXPECT_FALSE(has_silent_session(table, source("10.0.0.2:7"), 10, scripted_silence::probe))
        << "not silent longer than asked";
    EXPECT_FALSE(has_silent_session(table, source("10.0.0.3:7"), 5, scripted_silence::probe));
    // Once its own session has been answered, it may.
    scripted_silence::of_connection = {{21, 9000}, {22, -1}};
    EXPECT_EQ(longest_silent(table, source("10.0.0.2:7"), 3000, scripted_silence::probe), 0);
    EXPECT_FALSE(has_silent_session(table, source("10.0.0.2:7"), -1, scripted_silence::probe));
}

// A descriptor closed at the end of its scope.
struct owned_fd {
    explicit owned_fd(int descriptor) : fd(descriptor) {}
    ~owned_fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int fd;
};

// A connection on loopback: the client's side and the server's.
struct loopback_connection {
    loopback_connection()
        : listener(socket(AF_INET, SOCK_STREAM, 0)), client(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (bind(listener.fd, generic, sizeof address) == 0 && listen(listener.fd, 1) == 0 &&
            getsockname(listener.fd, generic, &length) == 0 &&
            connect(client.fd, generic, sizeof address) == 0) {
            served.fd = accept(listener.fd, nullptr, nullptr);
        }
    }
    owned_fd listener;
    owned_fd client;
    owned_fd served{-1};
};

// What the kernel says of a real connection on loopback.
TEST(SilentSession, KernelTellsWhoseTurnItIs)
{
    const loopback_connection connection;
    ASSERT_GE(connection.served.fd, 0);

    // The server wrote last: its client has been silent since, at least as
    // long as the test waited.
    ASSERT_EQ(write(connection.served.fd, "prompt\n", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(tcp_silence(connection.served.fd), 90);
    // Once the client has answered, it has spoken since the last prompt.
    ASSERT_EQ(write(connection.client.fd, "answer\n", 7), 7);
    char answer[7];
    ASSERT_EQ(read(connection.served.fd, answer, sizeof answer), 7);
    EXPECT_EQ(tcp_silence(connection.served.fd), -1);
    EXPECT_EQ(tcp_silence(-1), -1) << "no connection, no silence";
}

enum class client_end { none, half_close, close, reset };

struct finish_case {
    const char* label;
    // The session has given its verdict and ended its side.
    bool session_ended_its_side;
    client_end client;
    bool giving_way;
    bool finished;
};

void PrintTo(const finish_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class FinishedSessionTest : public testing::TestWithParam<finish_case> {};

// A session is finished once its connection is closed both ways, or reset:
// all that is left is the exit of its process.
TEST_P(FinishedSessionTest, KernelTellsWhichSessionsAreOverButForTheExit)
{
    const auto& row = GetParam();
    loopback_connection connection;
    ASSERT_GE(connection.served.fd, 0);
    session_table table;
    add_session(table, session_of(100, "127.0.0.1:1", -1));
    add_session(table, session_of(101, "127.0.0.1:2", connection.served.fd));
    if (row.giving_way) {
        mark_giving_way(table, 1);
    }
    if (row.session_ended_its_side) {
        ASSERT_EQ(shutdown(connection.served.fd, SHUT_WR), 0);
    }
    if (row.client == client_end::half_close) {
        ASSERT_EQ(shutdown(connection.client.fd, SHUT_WR), 0);
    } else if (row.client == client_end::reset) {
        const linger at_once{1, 0};
        ASSERT_EQ(setsockopt(connection.client.fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once),
                  0);
    }
    if (row.client == client_end::close || row.client == client_end::reset) {
        close(connection.client.fd);
        connection.client.fd = -1;
    }
    if (row.client != client_end::none) {
        // Whatever the client did has reached the server's side.
        pollfd arrived{connection.served.fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    }
    EXPECT_EQ(finished_sessions(table), row.finished ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinishedSessionTest,
    testing::Values(finish_case{"BothOpen", false, client_end::none, false, false},
                    // The session lingers for what its client still sends.
                    finish_case{"SessionEndedClientOpen", true, client_end::none, false, false},
                    // The client has said all it will, and waits for the verdict.
                    finish_case{"ClientHalfClosed", false, client_end::half_close, false, false},
                    finish_case{"BothEnded", true, client_end::close, false, true},
                    finish_case{"BothHalfClosed", true, client_end::half_close, false, true},
                    finish_case{"ClientReset", false, client_end::reset, false, true},
                    // Already not counted: never subtracted twice.
                    finish_case{"GivingWay", true, client_end::close, true, false}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(SessionTable, RemovesTheSessionOfAPidAndKeepsTheOthers)
{
    session_table table;
    add_session(table, session_of(11, "10.0.0.1:4000"));
    add_session(table, session_of(12, "10.0.0.2:4000"));
    add_session(table, session_of(13, "10.0.0.3:4000"));
    mark_giving_way(table, 2);
    live_session ended;
    ASSERT_TRUE(remove_session(table, 11, ended));
    EXPECT_EQ(ended.pid, 11);
    EXPECT_TRUE(same_source(ended.source, source("10.0.0.1:1")));
    EXPECT_EQ(ended.started, 11);
    EXPECT_FALSE(remove_session(table, 11, ended));
    EXPECT_EQ(table.entries, 2);
    ASSERT_TRUE(remove_session(table, 13, ended));
    EXPECT_TRUE(ended.giving_way);
    EXPECT_EQ(table.giving_way, 0);
    ASSERT_TRUE(remove_session(table, 12, ended));
    EXPECT_EQ(table.entries, 0);
}

} // namespace
