// The daemon's sessions: the live sessions of every key at every level,
// kept exact as sessions start, linger, give way and end; and what the
// kernel says of a session that has ended its side of the connection.

#include "session_table.h"

#include "support/owned_fd.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::owned_fd;

using test_support::peer_at;

const daemon_settings defaults;

live_session session_of(pid_t pid, const std::string& address, milliseconds started = 0)
{
    live_session session;
    session.pid = pid;
    session.connection = -1;
    session.peer = peer_at(address);
    session.keys = keys_of(session.peer, prefixes_of(defaults));
    session.started = started;
    return session;
}

int live_of(const session_table& table, int level, const std::string& address)
{
    return live_at(table, level, keys_of(peer_at(address), prefixes_of(defaults)).at[level]);
}

TEST(SessionTable, CountsEachKeyAtEveryLevel)
{
    auto table = std::make_unique<session_table>();
    add_session(*table, session_of(11, "10.0.0.1"));
    add_session(*table, session_of(12, "10.0.0.1"));
    add_session(*table, session_of(13, "10.0.0.2"));
    add_session(*table, session_of(14, "10.0.1.1"));
    add_session(*table, session_of(15, "10.1.0.1"));
    add_session(*table, session_of(16, "2001:db8:1:2::1"));
    add_session(*table, session_of(17, "2001:db8:1:3::1"));
    EXPECT_EQ(live_sessions(*table), 7);
    EXPECT_EQ(live_of(*table, address_level, "10.0.0.1"), 2);
    EXPECT_EQ(live_of(*table, network_level, "10.0.0.77"), 3);
    EXPECT_EQ(live_of(*table, block_level, "10.0.99.1"), 4);
    EXPECT_EQ(live_of(*table, block_level, "10.1.0.1"), 1);
    EXPECT_EQ(live_of(*table, address_level, "2001:db8:1:2::ffff"), 1);
    EXPECT_EQ(live_of(*table, network_level, "2001:db8:1:2::1"), 2);
    EXPECT_EQ(live_of(*table, block_level, "2001:db8:1:ff00::1"), 2);
    EXPECT_EQ(live_of(*table, block_level, "2001:db8:2::1"), 0);
    // Lingering and giving way count no more; an end of either counts
    // nothing twice.
    mark_lingering(*table, 0);
    mark_giving_way(*table, 2, network_level);
    EXPECT_EQ(live_sessions(*table), 5);
    EXPECT_EQ(live_of(*table, address_level, "10.0.0.1"), 1);
    EXPECT_EQ(live_of(*table, network_level, "10.0.0.1"), 1);
    EXPECT_EQ(live_of(*table, block_level, "10.0.0.1"), 2);
    live_session ended;
    ASSERT_TRUE(remove_session(*table, 11, ended));
    EXPECT_EQ(ended.state, session_state::lingering);
    ASSERT_TRUE(remove_session(*table, 13, ended));
    EXPECT_EQ(ended.state, session_state::giving_way);
    EXPECT_EQ(ended.gave_way_to, network_level);
    EXPECT_FALSE(remove_session(*table, 13, ended));
    EXPECT_EQ(table->entries, 5);
    EXPECT_EQ(live_sessions(*table), 5);
    EXPECT_EQ(live_of(*table, block_level, "10.0.0.1"), 2);
    ASSERT_TRUE(remove_session(*table, 12, ended));
    EXPECT_EQ(live_of(*table, address_level, "10.0.0.1"), 0);
    EXPECT_EQ(live_of(*table, block_level, "10.0.0.1"), 1);
}

// Thousands of starts and ends at random, among few keys and many: every
// count stays what counting the sessions one by one gives, whatever the
// keys that collide in the counts and move back when one is freed.
TEST(SessionTable, CountsStayExactThroughManyStartsAndEnds)
{
    auto table = std::make_unique<session_table>();
    std::mt19937 random(20);
    table->hash_key = random();
    pid_t next_pid = 1;
    for (int step = 0; step < 40'000; ++step) {
        const bool start =
            table->entries < session_table_size && (table->entries == 0 || random() % 100 < 55);
        if (start) {
            // Thousands of keys at each level, a third of the counts in
            // use: runs of them cross the end of the counts, where a key
            // freed must move back past it.
            const std::string address = "10." + std::to_string(random() % 250) + "." +
                                        std::to_string(random() % 256) + "." +
                                        std::to_string(random() % 4);
            add_session(*table, session_of(next_pid++, address));
            if (random() % 10 == 0) {
                mark_lingering(*table, table->entries - 1);
            }
        } else {
            live_session ended;
            const int index = static_cast<int>(random() % static_cast<unsigned>(table->entries));
            ASSERT_TRUE(remove_session(*table, table->sessions[index].pid, ended));
        }
        if (step % 997 != 0) {
            continue;
        }
        for (int level = 0; level < level_count; ++level) {
            std::map<std::string, int> counted;
            for (int index = 0; index < table->entries; ++index) {
                const live_session& session = table->sessions[index];
                if (session.state == session_state::live) {
                    network_text text;
                    format_network(session.keys.at[level], text);
                    ++counted[text];
                }
            }
            for (int index = 0; index < table->entries; ++index) {
                network_text text;
                format_network(table->sessions[index].keys.at[level], text);
                ASSERT_EQ(live_at(*table, level, table->sessions[index].keys.at[level]),
                          counted[text])
                    << "step " << step << ", level " << level << ", " << text;
            }
        }
    }
}

// Keys whose searches start at the last two slots of the counts and at the
// first: the run they make wraps around the end. Freeing the first leaves
// the one of slot 0 where it is, found from its home.
TEST(SessionTable, CountsStayExactWhereTheirRunWraps)
{
    auto table = std::make_unique<session_table>();
    const auto address_homed_at = [&table](int slot) {
        for (std::uint32_t host = 0;; ++host) {
            const live_session candidate = session_of(1, "10." + std::to_string(host >> 16U) + "." +
                                                             std::to_string((host >> 8U) & 0xffU) +
                                                             "." + std::to_string(host & 0xffU));
            if (level_count_home(*table, address_level, candidate.keys.at[address_level]) == slot) {
                return candidate;
            }
        }
    };
    live_session last_but_one = address_homed_at(level_count_slots - 2);
    live_session last = address_homed_at(level_count_slots - 1);
    live_session first = address_homed_at(0);
    last_but_one.pid = 11;
    last.pid = 12;
    first.pid = 13;
    for (const live_session& session : {last_but_one, last, first}) {
        add_session(*table, session);
    }
    live_session ended;
    ASSERT_TRUE(remove_session(*table, 11, ended));
    EXPECT_EQ(live_at(*table, address_level, last.keys.at[address_level]), 1);
    EXPECT_EQ(live_at(*table, address_level, first.keys.at[address_level]), 1);
    ASSERT_TRUE(remove_session(*table, 12, ended));
    EXPECT_EQ(live_at(*table, address_level, first.keys.at[address_level]), 1);
    ASSERT_TRUE(remove_session(*table, 13, ended));
    EXPECT_EQ(live_at(*table, address_level, first.keys.at[address_level]), 0);
}

// A connection on loopback: the client's side and the server's. The
// client takes a loopback address of its own at random, so that the ports
// that a busy machine's other connections hold on 127.0.0.1 cannot be
// lacking; what failed, and why, is kept.
struct loopback_connection {
    loopback_connection()
        : listener(socket(AF_INET, SOCK_STREAM, 0)), client(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000U | (std::random_device{}() & 0x00fffffeU) | 1U);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        const auto step = [this](const char* what, bool done) {
            if (!done && failure.empty()) {
                failure = std::string(what) + ": " + std::strerror(errno);
            }
            return done;
        };
        if (step("bind", bind(listener.fd, generic, sizeof address) == 0) &&
            step("listen", listen(listener.fd, 1) == 0) &&
            step("getsockname", getsockname(listener.fd, generic, &length) == 0) &&
            step("bind the client",
                 bind(client.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) &&
            step("connect", connect(client.fd, generic, sizeof address) == 0)) {
            served.fd = accept(listener.fd, nullptr, nullptr);
            step("accept", served.fd >= 0);
        }
    }
    owned_fd listener;
    owned_fd client;
    owned_fd served{-1};
    std::string failure;
};

enum class ending { none, session_ends_its_side, client_ends_first, both, client_resets };

struct lingering_case {
    const char* label;
    ending end;
    bool session_ended;
};

void PrintTo(const lingering_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class LingeringSessionTest : public testing::TestWithParam<lingering_case> {};

// A session that has written its verdict ends its side: from then on the
// kernel's state of the connection says so, whatever its client does.
TEST_P(LingeringSessionTest, KernelTellsWhetherTheSessionEndedItsSide)
{
    const auto& row = GetParam();
    loopback_connection connection;
    ASSERT_GE(connection.served.fd, 0) << connection.failure;
    if (row.end == ending::client_ends_first || row.end == ending::both) {
        ASSERT_EQ(shutdown(connection.client.fd, SHUT_WR), 0);
        // The client's end has reached the server's side.
        pollfd arrived{connection.served.fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    }
    if (row.end == ending::session_ends_its_side || row.end == ending::both) {
        ASSERT_EQ(shutdown(connection.served.fd, SHUT_WR), 0);
    }
    if (row.end == ending::client_resets) {
        const linger at_once{1, 0};
        ASSERT_EQ(setsockopt(connection.client.fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once),
                  0);
        close(connection.client.fd);
        connection.client.fd = -1;
        pollfd arrived{connection.served.fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    }
    EXPECT_EQ(tcp_session_ended(connection.served.fd), row.session_ended);

    // The table marks it, once, and counts it no more.
    auto table = std::make_unique<session_table>();
    live_session session = session_of(100, "127.0.0.1");
    session.connection = connection.served.fd;
    add_session(*table, session_of(99, "127.0.0.1"));
    add_session(*table, session);
    EXPECT_EQ(mark_ended_sessions(*table, tcp_session_ended), row.session_ended ? 1 : 0);
    EXPECT_EQ(mark_ended_sessions(*table, tcp_session_ended), 0);
    EXPECT_EQ(live_sessions(*table), row.session_ended ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LingeringSessionTest,
    testing::Values(lingering_case{"BothOpen", ending::none, false},
                    lingering_case{"SessionEndedItsSide", ending::session_ends_its_side, true},
                    // The client has said all it will, and waits for the verdict.
                    lingering_case{"ClientEndedItsSide", ending::client_ends_first, false},
                    lingering_case{"BothEnded", ending::both, true},
                    lingering_case{"ClientReset", ending::client_resets, true}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(LingeringSession, NoConnectionNoEnd)
{
    EXPECT_FALSE(tcp_session_ended(-1));
}

} // namespace
